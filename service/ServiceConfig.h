#ifndef RELAYGATED_SERVICE_CONFIG_H
#define RELAYGATED_SERVICE_CONFIG_H

#include <functional>
#include <string>

#include "Logger.h"

namespace relaygate {
namespace service {

// The keys of section [Relaygate] of the domain's store, read once at start.
struct ServiceConfig {
    unsigned short listeningPort = 16996;
    unsigned int pollHoldSeconds = 20;
    unsigned int sessionIdleSeconds = 300;
    unsigned int queueLimit = 10000;          // messages per session
    unsigned long maxRequestBytes = 1048576;
    unsigned int maxConnections = 256;
    unsigned int challengeSeconds = 30;
    std::string logFile;                      // empty: stderr, or nothing as a daemon
    LogLevel logLevel = LogLevel::Info;
};

// Looks a "Relaygate/Name" key up: 0 and the value when present, the
// store's error code otherwise.
using ConfigLookup = std::function<int(const std::string& key, std::string& value)>;

// Fills `config` from the lookup; absent keys keep their defaults.  A value
// that does not parse, is out of range or cannot be read is refused with a
// one-line reason naming the key.
bool readServiceConfig(const ConfigLookup& lookup, ServiceConfig& config, std::string& error);

// The same, from the domain's store of the configuration library.
bool loadServiceConfig(const std::string& domain, ServiceConfig& config, std::string& error);

}  // namespace service
}  // namespace relaygate

#endif
