#ifndef RELAYGATED_SERVICE_CONFIG_H
#define RELAYGATED_SERVICE_CONFIG_H

#include <functional>
#include <string>

#include "ConfigValues.h"
#include "Logger.h"

namespace relaygate {
namespace service {

// The keys of section [Relaygate] of the domain's store, read at start
// (LogLevel again on SIGHUP).
struct ServiceConfig {
    unsigned short listeningPort = 16996;             // loading a domain's store starts from its default port
    unsigned int pollHoldSeconds = 20;
    unsigned int sessionIdleSeconds = 300;
    unsigned int queueLimit = 10000;                   // messages per session
    unsigned long queueBytes = 64ul << 20;             // bytes per session
    unsigned long totalQueueBytes = 512ul << 20;       // bytes over every session
    unsigned int sendHoldMillis = 2000;                // how long a send waits for a listener's room
    unsigned long maxRequestBytes = 1048576;
    unsigned int maxConnections = 4096;
    unsigned int challengeSeconds = 30;
    unsigned int requestTimeoutSeconds = 10;           // a request, head and body, once it has begun
    unsigned int maxTopicBytes = 4096;
    unsigned int maxTopicsPerSession = 1024;
    unsigned int maxMessageIdBytes = 1024;             // longest MessageId
    unsigned long logFileBytes = 8ul << 20;            // a log file past this is rotated
    unsigned long totalBufferBytes = 256ul << 20;      // what connections buffer together (see connectionShareFor)
    unsigned int processRereadMillis = 100;            // least time between two passes over /proc; 0: none
    unsigned int serviceThreads = 1;                   // event-loop threads; absent: from the machine's cores
    unsigned int idleExitSeconds = 300;                // a host started on demand ends after this long without a session; 0: never
    std::string logFile;                      // empty: the journal or stderr, or <runtime dir>/<domain>.log as a daemon
    LogLevel logLevel = LogLevel::Info;
};

// What one connection may buffer: a request of MaxRequestBytes with its
// head and one read beyond it, or the answer being written.
unsigned long connectionShareFor(const ServiceConfig& config);

// The event-loop threads when ServiceThreads is not set: one per core, at
// most 4.
unsigned int defaultServiceThreads();

// Fills `config` from the lookup; absent keys keep their defaults.  A value
// that does not parse, is out of range or cannot be read is refused with a
// one-line reason naming the key.
bool readServiceConfig(const ConfigLookup& lookup, ServiceConfig& config, std::string& error);

// The domain's store is read through examineStore (StoreCheck.h), which
// names every refused key.

}  // namespace service
}  // namespace relaygate

#endif
