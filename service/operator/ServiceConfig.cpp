/*
 * Fills a ServiceConfig from a lookup and stops at the first key it refuses. A table gives each
 * numeric key its range and a setter, and one loop fetches, parses and stores them. The buffer
 * budget is settled after that loop because its lower limit depends on maxRequestBytes, and the
 * two text keys come last. Values are stored as they are read, so after a false return config may
 * be partly changed.
 */
#include "ServiceConfig.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <thread>

#include <ombrix/IKeyStorage.h>

namespace relaygate {
namespace service {

namespace {

// One row of the table in readServiceConfig. The setters cast without checking, so max must fit
// the field's type: 65535 is the most that listeningPort, an unsigned short, can hold.
struct NumericKey {
    const char* name;
    unsigned long min;
    unsigned long max;
    std::function<void(ServiceConfig&, unsigned long)> store;
};

// A request head at most, and the largest read.
constexpr unsigned long kHeadAndReadBytes = 16 * 1024 + 64 * 1024;
constexpr unsigned long kDefaultTotalBufferBytes = 256ul << 20;

}  // namespace

unsigned int defaultServiceThreads()
{
    // hardware_concurrency may return 0 when the count is unknown, which the outer max turns into
    // 1. With 2 cores the result is 2, with 16 it is 4.
    const unsigned int cores = std::thread::hardware_concurrency();
    return std::max(1u, std::min(cores, 4u));
}

unsigned long connectionShareFor(const ServiceConfig& config)
{
    // With the default maxRequestBytes of 1048576 this is 1048576 + 81920 = 1130496 bytes.
    return config.maxRequestBytes + kHeadAndReadBytes;
}

bool readServiceConfig(const ConfigLookup& lookup, ServiceConfig& config, std::string& error)
{
    // Limits such as 1UL << 42 need an unsigned long of 64 bits.
    const NumericKey numeric[] = {
        {"ListeningPort", 1, 65535,
         [](ServiceConfig& c, unsigned long v) { c.listeningPort = static_cast<unsigned short>(v); }},
        {"PollHoldSeconds", 0, 3600,
         [](ServiceConfig& c, unsigned long v) { c.pollHoldSeconds = static_cast<unsigned int>(v); }},
        {"SessionIdleSeconds", 1, 7 * 86400,
         [](ServiceConfig& c, unsigned long v) { c.sessionIdleSeconds = static_cast<unsigned int>(v); }},
        {"QueueLimit", 1, 10000000,
         [](ServiceConfig& c, unsigned long v) { c.queueLimit = static_cast<unsigned int>(v); }},
        {"QueueBytes", 4096, 1UL << 40, [](ServiceConfig& c, unsigned long v) { c.queueBytes = v; }},
        {"TotalQueueBytes", 4096, 1UL << 42, [](ServiceConfig& c, unsigned long v) { c.totalQueueBytes = v; }},
        {"SendHoldMillis", 0, 60000,
         [](ServiceConfig& c, unsigned long v) { c.sendHoldMillis = static_cast<unsigned int>(v); }},
        {"MaxRequestBytes", 1024, 1UL << 30, [](ServiceConfig& c, unsigned long v) { c.maxRequestBytes = v; }},
        {"MaxConnections", 1, 65536,
         [](ServiceConfig& c, unsigned long v) { c.maxConnections = static_cast<unsigned int>(v); }},
        {"ChallengeSeconds", 1, 3600,
         [](ServiceConfig& c, unsigned long v) { c.challengeSeconds = static_cast<unsigned int>(v); }},
        {"RequestTimeoutSeconds", 1, 3600,
         [](ServiceConfig& c, unsigned long v) { c.requestTimeoutSeconds = static_cast<unsigned int>(v); }},
        {"MaxTopicBytes", 1, 1UL << 20,
         [](ServiceConfig& c, unsigned long v) { c.maxTopicBytes = static_cast<unsigned int>(v); }},
        {"MaxTopicsPerSession", 1, 1000000,
         [](ServiceConfig& c, unsigned long v) { c.maxTopicsPerSession = static_cast<unsigned int>(v); }},
        {"LogFileBytes", 4096, 1UL << 40, [](ServiceConfig& c, unsigned long v) { c.logFileBytes = v; }},
        {"MaxMessageIdBytes", 1, 1UL << 20,
         [](ServiceConfig& c, unsigned long v) { c.maxMessageIdBytes = static_cast<unsigned int>(v); }},
        {"TotalBufferBytes", 1UL << 20, 1UL << 42, [](ServiceConfig& c, unsigned long v) { c.totalBufferBytes = v; }},
        {"ProcessRereadMillis", 0, 60000,
         [](ServiceConfig& c, unsigned long v) { c.processRereadMillis = static_cast<unsigned int>(v); }},
        {"ServiceThreads", 1, 64,
         [](ServiceConfig& c, unsigned long v) { c.serviceThreads = static_cast<unsigned int>(v); }},
        {"IdleExitSeconds", 0, 7 * 86400,
         [](ServiceConfig& c, unsigned long v) { c.idleExitSeconds = static_cast<unsigned int>(v); }},
    };

    auto fetch = [&](const char* name, std::string& value, bool& present) {
        return fetchConfigValue(lookup, name, value, present, error);
    };

    // Tells a budget the operator chose from the default: the first is refused when too small, the
    // second is raised without a word.
    bool bufferBudgetGiven = false;
    // Set before the loop so that a ServiceThreads key, if present, replaces it.
    config.serviceThreads = defaultServiceThreads();
    for (const NumericKey& key : numeric) {
        std::string value;
        bool present = false;
        if (!fetch(key.name, value, present))
            return false;
        // The field keeps what the caller passed in, which is the struct's default only if config
        // was fresh.
        if (!present)
            continue;
        if (std::string(key.name) == "TotalBufferBytes")
            bufferBudgetGiven = true;
        unsigned long parsed = 0;
        if (!parseWholeNumber(value, key.min, key.max, parsed)) {
            error = std::string("configuration key Relaygate/") + key.name + " has a bad value \"" + value +
                    "\" (expected a whole number from " + std::to_string(key.min) + " to " +
                    std::to_string(key.max) + ")";
            return false;
        }
        key.store(config, parsed);
    }
    // The budget holds at least two connections' largest requests, so that
    // one held request never stops every other.
    const unsigned long leastBudget = 2 * connectionShareFor(config);
    // With default requests leastBudget is 2260992, so the default of 268435456 stands. With
    // MaxRequestBytes at 1 GiB it is 2147647488, and the budget rises to that.
    if (!bufferBudgetGiven)
        config.totalBufferBytes = std::max(kDefaultTotalBufferBytes, leastBudget);
    else if (config.totalBufferBytes < leastBudget) {
        // The table's own minimum does not suffice: 1048576 passes the range check but is refused
        // here when maxRequestBytes has its default, as it is below 2260992.
        error = "configuration key Relaygate/TotalBufferBytes has a bad value \"" +
                std::to_string(config.totalBufferBytes) + "\" (expected at least twice MaxRequestBytes + 80 KiB, " +
                std::to_string(leastBudget) + ")";
        return false;
    }

    std::string value;
    bool present = false;
    if (!fetch("LogFile", value, present))
        return false;
    // An empty LogFile counts as not set and leaves logFile as it was.
    if (present && !value.empty()) {
        // Logger splits the path at its last slash to open the directory first, so it relies on a
        // slash being there.
        if (value[0] != '/') {
            error = "configuration key Relaygate/LogFile must be an absolute path, not \"" + value + "\"";
            return false;
        }
        config.logFile = value;
    }

    if (!fetch("LogLevel", value, present))
        return false;
    // Level names are matched exactly, so "Info" is refused, and so is an empty value, unlike for
    // LogFile. A refused name leaves logLevel unchanged.
    if (present && !parseLogLevel(value, config.logLevel)) {
        error = "configuration key Relaygate/LogLevel has a bad value \"" + value +
                "\" (expected error, warning, info or debug)";
        return false;
    }
    return true;
}

}  // namespace service
}  // namespace relaygate
