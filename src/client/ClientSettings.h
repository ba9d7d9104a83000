#ifndef RELAYGATE_CLIENT_CLIENT_SETTINGS_H
#define RELAYGATE_CLIENT_CLIENT_SETTINGS_H

#include <string>

namespace relaygate {

extern const char* const kListeningPortKey;      // "Relaygate/ListeningPort"
extern const char* const kChallengeDirKey;       // "Relaygate/ChallengeDir"
extern const char* const kConnectTimeoutKey;     // "Relaygate/ConnectTimeoutSeconds"
extern const char* const kCallTimeoutKey;        // "Relaygate/CallTimeoutSeconds"
extern const char* const kPollTimeoutKey;        // "Relaygate/PollTimeoutSeconds"
extern const char* const kPollHoldKey;           // "Relaygate/PollHoldSeconds" (the service's)
extern const char* const kBackoffPauseKey;       // "Relaygate/BackoffPauseMillis"
extern const char* const kBackoffPauseMaxKey;    // "Relaygate/BackoffPauseMaxMillis"

// Time limits of the two gSOAP contexts, the receiver's back-off pause and
// the folder that challenge files must lie in, from the domain's
// configuration store.  A missing or malformed value gives the default.
struct ClientSettings {
    int connectTimeoutSeconds = 5;
    int callTimeoutSeconds = 30;     // the whole of one call on the client context
    // The whole of one poll: max(PollTimeoutSeconds, PollHoldSeconds + 15),
    // so that a poll the service holds is never taken for a dead service.
    int pollTimeoutSeconds = 60;
    int backoffPauseMillis = 6000;   // after every poll made at back-off count 3
    int backoffPauseMaxMillis = 60000;   // the longest pause between sessions lost at once
    std::string challengeDir;        // empty: no challenge file is read
};

ClientSettings readClientSettings();

// "Relaygate/BackoffPauseMillis" alone (1 to 600000), read at every pause.
int readBackoffPauseMillis();

// The pause before the next recovery when `futileSessions` sessions in a
// row were lost before any poll got through: the back-off pause, doubled for
// each further one, up to "Relaygate/BackoffPauseMaxMillis" (default 60000,
// 1 to 600000; never below the back-off pause).
long growingBackoffPauseMillis(unsigned int futileSessions);

// "Relaygate/ChallengeDir", else defaultChallengeDir().
std::string readChallengeDir();

// The folder where the domain's service host writes its challenges:
// "<runtime dir>/<domain stem>.challenges"; empty when there is none.
std::string defaultChallengeDir();

// One value of the domain's store (scope 1).  False when the store or the
// key is missing or cannot be used; `value` is then untouched, and `reason`
// (when given) says why.
bool readConfigValue(const std::string& key, std::string& value);
bool readConfigValue(const std::string& key, std::string& value, std::string& reason, bool& missing);

// A plain unsigned decimal number: digits only, no sign, no blanks, no
// overflow.  False leaves `value` untouched.
bool parseUnsigned(const std::string& text, unsigned int& value);

}  // namespace relaygate

#endif
