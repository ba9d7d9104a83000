#include "client/ClientSettings.h"

#include <boost/lexical_cast.hpp>

#include <ombrix/ConfigurationManager.h>
#include <ombrix/RuntimeDirectory.h>

#include <relaygate/Relaygate.h>

namespace relaygate {

const char* const kListeningPortKey = "Relaygate/ListeningPort";
const char* const kChallengeDirKey = "Relaygate/ChallengeDir";
const char* const kConnectTimeoutKey = "Relaygate/ConnectTimeoutSeconds";
const char* const kCallTimeoutKey = "Relaygate/CallTimeoutSeconds";
const char* const kPollTimeoutKey = "Relaygate/PollTimeoutSeconds";

namespace {

// A day is far beyond any sensible limit; larger values are typing errors.
const unsigned int kMaxTimeoutSeconds = 86400;

int readTimeout(const char* key, int fallback)
{
    std::string text;
    unsigned int seconds = 0;
    // 0 would mean "no limit", which is exactly what the limits are for.
    if (!readConfigValue(key, text) || !parseUnsigned(text, seconds) || seconds == 0 ||
        seconds > kMaxTimeoutSeconds)
        return fallback;
    return static_cast<int>(seconds);
}

}  // namespace

bool readConfigValue(const std::string& key, std::string& value)
{
    ConfigurationManager* store = ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope);
    if (store == nullptr)
        return false;
    std::string text;
    if (store->getValue(key, text) != 0)
        return false;
    value = text;
    return true;
}

bool parseUnsigned(const std::string& text, unsigned int& value)
{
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

std::string readChallengeDir()
{
    std::string dir;
    if (!readConfigValue(kChallengeDirKey, dir) || dir.empty())
        dir = defaultChallengeDir();
    return dir;
}

ClientSettings readClientSettings()
{
    ClientSettings settings;
    settings.connectTimeoutSeconds = readTimeout(kConnectTimeoutKey, settings.connectTimeoutSeconds);
    settings.callTimeoutSeconds = readTimeout(kCallTimeoutKey, settings.callTimeoutSeconds);
    settings.pollTimeoutSeconds = readTimeout(kPollTimeoutKey, settings.pollTimeoutSeconds);
    settings.challengeDir = readChallengeDir();
    return settings;
}

}  // namespace relaygate
