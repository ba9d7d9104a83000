#ifndef RELAYGATE_CLIENT_CLIENT_SETTINGS_H
#define RELAYGATE_CLIENT_CLIENT_SETTINGS_H

#include <string>

namespace relaygate {

extern const char* const kListeningPortKey;      // "Relaygate/ListeningPort"
extern const char* const kChallengeDirKey;       // "Relaygate/ChallengeDir"
extern const char* const kConnectTimeoutKey;     // "Relaygate/ConnectTimeoutSeconds"
extern const char* const kCallTimeoutKey;        // "Relaygate/CallTimeoutSeconds"
extern const char* const kPollTimeoutKey;        // "Relaygate/PollTimeoutSeconds"

// Time limits of the two gSOAP contexts and the folder that challenge files
// must lie in, from the domain's configuration store.  A missing or
// malformed value gives the default.
struct ClientSettings {
    int connectTimeoutSeconds = 5;
    int callTimeoutSeconds = 30;     // send and receive of the client context
    int pollTimeoutSeconds = 60;     // receive of the receiver context
    std::string challengeDir;        // empty: no challenge file is read
};

ClientSettings readClientSettings();

// "Relaygate/ChallengeDir", else defaultChallengeDir().
std::string readChallengeDir();

// The folder where the domain's service host writes its challenges:
// "<runtime dir>/<domain stem>.challenges"; empty when there is none.
std::string defaultChallengeDir();

// One value of the domain's store (scope 1).  False when the store or the
// key is missing; `value` is then untouched.
bool readConfigValue(const std::string& key, std::string& value);

// A plain unsigned decimal number: digits only, no sign, no blanks, no
// overflow.  False leaves `value` untouched.
bool parseUnsigned(const std::string& text, unsigned int& value);

}  // namespace relaygate

#endif
