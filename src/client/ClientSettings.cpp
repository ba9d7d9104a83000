/*
 * Reads the client's settings from the domain's configuration store and replaces unusable values
 * with defaults. Numbers travel from readConfigValue() through parseUnsigned() to the range check
 * in readNumber(), so callers get a usable number and no error. readClientSettings() gathers a
 * snapshot, while the back-off functions go to the store at each call and so pick up a changed
 * value.
 */
#include "client/ClientSettings.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>

#include <ombrix/ConfigurationManager.h>
#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/RuntimeDirectory.h>

#include <relaygate/Relaygate.h>

namespace relaygate {

const char* const kListeningPortKey = "Relaygate/ListeningPort";
const char* const kChallengeDirKey = "Relaygate/ChallengeDir";
const char* const kConnectTimeoutKey = "Relaygate/ConnectTimeoutSeconds";
const char* const kCallTimeoutKey = "Relaygate/CallTimeoutSeconds";
const char* const kPollTimeoutKey = "Relaygate/PollTimeoutSeconds";
const char* const kPollHoldKey = "Relaygate/PollHoldSeconds";
const char* const kBackoffPauseKey = "Relaygate/BackoffPauseMillis";
const char* const kBackoffPauseMaxKey = "Relaygate/BackoffPauseMaxMillis";

namespace {

// A day is far beyond any sensible limit; larger values are typing errors.
const unsigned int kMaxTimeoutSeconds = 86400;
// The service's own default and range of PollHoldSeconds.
const int kDefaultPollHoldSeconds = 20;
const unsigned int kMaxPollHoldSeconds = 3600;
// Beyond the hold, time for the answer itself to come.
const int kPollAnswerMarginSeconds = 15;
// Ten minutes.
const unsigned int kMaxBackoffPauseMillis = 600000;

// A number from `low` to `high`, else the fallback.
int readNumber(const char* key, unsigned int low, unsigned int high, int fallback)
{
    // A number out of range is not clamped: a timeout of 90000 gives the fallback, not 86400.
    std::string text;
    unsigned int number = 0;
    if (!readConfigValue(key, text) || !parseUnsigned(text, number) || number < low || number > high)
        return fallback;
    return static_cast<int>(number);
}

// 0 would mean "no limit", which is exactly what the limits are for.
int readTimeout(const char* key, int fallback)
{
    return readNumber(key, 1, kMaxTimeoutSeconds, fallback);
}

}  // namespace

// For callers that need no explanation: the reason and the missing flag are dropped.
bool readConfigValue(const std::string& key, std::string& value)
{
    std::string reason;
    bool missing = false;
    return readConfigValue(key, value, reason, missing);
}

// `missing` is true only when the store answers NotFound, which sets an absent key apart from an
// unusable one or from having no store.
bool readConfigValue(const std::string& key, std::string& value, std::string& reason, bool& missing)
{
    missing = false;
    ConfigurationManager* store = ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope);
    if (store == nullptr) {
        reason = "there is no configuration store";
        return false;
    }
    std::string text;
    int result;
    // This type's getValue() can also give a reason; for other stores, or when it leaves none, a
    // general text is made below.
    if (DefaultConfigurationManager* domainStore = dynamic_cast<DefaultConfigurationManager*>(store))
        result = domainStore->getValue(key, text, reason);
    else
        result = store->getValue(key, text);
    if (result != 0) {
        missing = result == IKeyStorage::NotFound;
        if (reason.empty())
            reason = "the configuration store has no usable " + key + " (error " + std::to_string(result) + ")";
        return false;
    }
    // Assigned only after success, so a failed read leaves the caller's value as it was.
    value = text;
    return true;
}

bool parseUnsigned(const std::string& text, unsigned int& value)
{
    // The digits are checked first because lexical_cast accepts "-1" for an unsigned type and
    // wraps it round. After this check only a number too large, such as 4294967296 with 32 bits,
    // can still throw.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    try {
        value = boost::lexical_cast<unsigned int>(text);
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
    return true;
}

std::string defaultChallengeDir()
{
    std::string stem = ombrix::domainFileStem(Relaygate::getDomainId());
    std::string runtimeDir;
    std::string error;
    if (stem.empty() || !ombrix::runtimeDirectory(runtimeDir, error))
        return std::string();
    return runtimeDir + "/" + stem + ".challenges";
}

// An empty value in the store counts as unset and leads to the default folder. The result is empty
// only when that cannot be worked out either.
std::string readChallengeDir()
{
    std::string dir;
    if (!readConfigValue(kChallengeDirKey, dir) || dir.empty())
        dir = defaultChallengeDir();
    return dir;
}

// The fallback comes from a fresh ClientSettings, so the default is written down only in the
// struct.
int readBackoffPauseMillis()
{
    return readNumber(kBackoffPauseKey, 1, kMaxBackoffPauseMillis, ClientSettings().backoffPauseMillis);
}

// With a base of 6000 and a cap of 60000, one to five futile sessions give 6000, 12000, 24000,
// 48000 and 60000; 0 gives the base as well. Doubling stops once the cap is reached, so a large
// count can neither overflow nor loop for long.
long growingBackoffPauseMillis(unsigned int futileSessions)
{
    const long base = readBackoffPauseMillis();
    // A configured maximum below the base is raised to it, or the cap would shorten the ordinary
    // pause.
    const long cap = std::max<long>(
        base, readNumber(kBackoffPauseMaxKey, 1, kMaxBackoffPauseMillis, ClientSettings().backoffPauseMaxMillis));
    long pause = base;
    for (unsigned int i = 1; i < futileSessions && pause < cap; ++i)
        pause *= 2;
    return std::min(pause, cap);
}

ClientSettings readClientSettings()
{
    ClientSettings settings;
    settings.connectTimeoutSeconds = readTimeout(kConnectTimeoutKey, settings.connectTimeoutSeconds);
    settings.callTimeoutSeconds = readTimeout(kCallTimeoutKey, settings.callTimeoutSeconds);
    // The service's own key is read here so that the client's limit follows it. A hold of 100
    // makes the poll limit at least 115; the default hold of 20 needs only 35, so the default of
    // 60 stands.
    const int pollHold = readNumber(kPollHoldKey, 0, kMaxPollHoldSeconds, kDefaultPollHoldSeconds);
    settings.pollTimeoutSeconds =
        std::max(readTimeout(kPollTimeoutKey, settings.pollTimeoutSeconds), pollHold + kPollAnswerMarginSeconds);
    settings.backoffPauseMillis = readBackoffPauseMillis();
    settings.challengeDir = readChallengeDir();
    return settings;
}

}  // namespace relaygate
