/*
 * Turns one StatusInfo snapshot into two reports, a JSON document and Prometheus text. Both
 * builders only read the snapshot and keep no state between calls. Topic names go through a shared
 * cut to a fixed length, and both take their busiest topics from the same bounded selection, so
 * one snapshot gives the same topics in either output. The JSON side caps its lists again and
 * notes what it left out, while the text side gives totals and per-topic counters. The limits come
 * from constants in the header, which are also handed out as bounds for taking the snapshot.
 */
#include "StatusReport.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/Utf8Check.h"

namespace relaygate {
namespace service {

namespace {

// A topic of up to 256 bytes comes back unchanged. A longer one is cut and marked with three dots,
// so the result can reach 259 bytes: 300 ASCII bytes become the first 256 plus the dots.
std::string reportedTopic(const std::string& topic)
{
    if (topic.size() <= kReportedTopicBytes)
        return topic;
    // Cut on a character boundary, so the report stays valid UTF-8.
    std::size_t end = kReportedTopicBytes;
    // Reading topic[end] is in range because the topic is longer than the limit here. Bytes of the
    // form 10xxxxxx continue a character, so the cut moves back to its lead byte: with a
    // three-byte character starting at 255, end goes from 256 to 255 and the whole character is
    // dropped. The end > 0 test stops the walk on a topic made only of continuation bytes, which
    // leaves just the dots.
    while (end > 0 && (static_cast<unsigned char>(topic[end]) & 0xC0) == 0x80)
        --end;
    return topic.substr(0, end) + "...";
}

// The nested braces become a JSON object, not an array, because each inner list is a pair that
// starts with a string. An entry of another shape would turn the whole result into an array.
nlohmann::json limitsOf(const ServiceConfig& config)
{
    return {{"pollHoldSeconds", config.pollHoldSeconds},
            {"sessionIdleSeconds", config.sessionIdleSeconds},
            {"queueLimit", config.queueLimit},
            {"queueBytes", config.queueBytes},
            {"totalQueueBytes", config.totalQueueBytes},
            {"maxRequestBytes", config.maxRequestBytes},
            {"maxConnections", config.maxConnections},
            {"sendHoldMillis", config.sendHoldMillis},
            {"maxTopicBytes", config.maxTopicBytes},
            {"maxTopicsPerSession", config.maxTopicsPerSession},
            {"maxMessageIdBytes", config.maxMessageIdBytes},
            {"challengeSeconds", config.challengeSeconds},
            {"requestTimeoutSeconds", config.requestTimeoutSeconds}};
}

// Prometheus' label values escape backslash, quote and line feed.
std::string labelValue(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        // Backslash and quote only get a prefix here and are themselves appended further down. A
        // line feed is replaced outright, hence the continue: a raw one would end the sample line
        // in the middle of the label.
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// Writes a whole metric family, HELP, TYPE and one sample without labels, so it may be called just
// once per name in a report. The overloads differ only in the value's type. A signed integer
// converts equally well to both and would not compile, so such callers must cast.
void metric(std::string& out, const char* name, const char* type, const char* help, std::uint64_t value)
{
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
}

void metric(std::string& out, const char* name, const char* type, const char* help, double value)
{
    char number[64];
    // Fixed notation with six decimals, so 1.5 is written as 1.500000. snprintf cuts an enormous
    // value to the buffer instead of writing past it.
    std::snprintf(number, sizeof number, "%.6f", value);
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           number + "\n";
}

// A topic as a label value: cut like in /status, and valid UTF-8, which
// the format requires (a client's topic may hold any bytes).
std::string topicLabel(const std::string& topic)
{
    std::string shown = reportedTopic(topic);
    // One bad byte makes the whole name lose its non-ASCII text: every byte from 0x80 up becomes
    // U+FFFD, even those of valid characters. A two-byte letter followed by a stray 0xFF gives
    // three replacement characters.
    if (!isWellFormedUtf8(shown)) {
        std::string replaced;
        for (char c : shown)
            replaced += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
        shown = replaced;
    }
    // Escaping comes last, after the cut, so that a cut can never fall between a backslash and the
    // character it escapes.
    return labelValue(shown);
}

// The busiest topics as /status lists them: within both bounds.
std::vector<const TopicFigures*> reportedBusiest(const RegistrySnapshot& registry)
{
    // The pointers refer into the caller's snapshot and are valid only while that snapshot lives
    // unchanged.
    std::vector<const TopicFigures*> reported;
    std::size_t nameBytesLeft = kReportedBusiestTopicBytes;
    for (const TopicFigures& figures : registry.busiestTopics) {
        if (reported.size() == kReportedBusiestTopics)
            break;
        // The cost is the name's size as JSON text, with quotes and escapes, plus one for the
        // comma: a plain six-letter topic costs 6 + 2 + 1 = 9. The replace handler is needed
        // because dump throws on invalid UTF-8 by default.
        const std::size_t cost =
            nlohmann::json(reportedTopic(figures.topic)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
        // Stops at the first name that does not fit instead of trying shorter ones after it, so
        // the result is always an unbroken run from the front of the snapshot's list.
        if (cost > nameBytesLeft)
            break;
        nameBytesLeft -= cost;
        reported.push_back(&figures);
    }
    return reported;
}

}  // namespace

// Lets the snapshot be taken no larger than the reports can show. The builders do not depend on
// it: statusJson and reportedBusiest apply their own caps as well.
SnapshotBounds reportedBounds()
{
    SnapshotBounds bounds;
    bounds.sessions = kReportedEntries;
    bounds.topicsPerSession = kReportedTopicsPerSession;
    bounds.topics = kReportedEntries;
    bounds.busiestTopics = kReportedBusiestTopics;
    return bounds;
}

std::string statusJson(const StatusInfo& info)
{
    const RegistrySnapshot& registry = info.registry;
    // The snapshot itself may already be cut, which shows when a total exceeds the length of its
    // list: 1500 sessions counted but 1000 listed means truncated. The loops below add the cuts
    // made here.
    bool truncated = registry.sessionCount > registry.sessions.size() ||
                     registry.sessionCount > registry.queueDepths.size() ||
                     registry.topicCount > registry.topics.size();

    nlohmann::json topics = nlohmann::json::array();
    for (const auto& topic : registry.topics) {
        if (topics.size() == kReportedEntries) {
            truncated = true;
            break;
        }
        topics.push_back({{"topic", reportedTopic(topic.first)}, {"subscribers", topic.second}});
    }

    // Copies at most the first 1000 depths. With 1200 in the snapshot, 1000 are copied and the
    // size comparison below sets the flag.
    std::vector<std::size_t> queueDepths(
        registry.queueDepths.begin(),
        registry.queueDepths.begin() +
            static_cast<std::ptrdiff_t>(std::min(registry.queueDepths.size(), kReportedEntries)));
    truncated = truncated || queueDepths.size() < registry.queueDepths.size();

    // This budget is declared outside the loop because all sessions draw on it together. Once it
    // runs low, later sessions still get their entry with all their figures, but with fewer names
    // or none.
    std::size_t nameBytesLeft = kReportedSessionTopicBytes;
    nlohmann::json sessions = nlohmann::json::array();
    for (const SessionSnapshot& session : registry.sessions) {
        if (sessions.size() == kReportedEntries) {
            truncated = true;
            break;
        }
        nlohmann::json names = nlohmann::json::array();
        for (const std::string& topic : session.topics) {
            if (names.size() == kReportedTopicsPerSession)
                break;
            nlohmann::json name = reportedTopic(topic);
            const std::size_t cost = name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
            // Ends only this session's names. The next session tries again with what is left, so a
            // shorter name there may still fit.
            if (cost > nameBytesLeft)
                break;
            nameBytesLeft -= cost;
            names.push_back(std::move(name));
        }
        // Counts against the session's full total, so it covers names cut by the snapshot as well
        // as those cut here: 40 topics with 32 named leaves 8. The min keeps the unsigned
        // subtraction from wrapping if the list were ever longer than the total.
        const std::size_t leftOut = session.topicCount - std::min(session.topicCount, names.size());
        truncated = truncated || leftOut != 0;
        // The process behind it, as the kernel named it when it began;
        // null where it could not be found.
        const nlohmann::json unknown = nullptr;
        // Decides all four process fields together, so a reader sees either all of them or four
        // nulls. Both arms of each conditional must be json values, hence the explicit wrapping.
        const bool known = session.process.known();
        sessions.push_back({{"id", session.id},
                            {"pid", known ? nlohmann::json(session.process.pid) : unknown},
                            {"program", known ? nlohmann::json(session.process.program) : unknown},
                            {"uid", known ? nlohmann::json(session.process.uid) : unknown},
                            {"startTicks", known ? nlohmann::json(session.process.startTime) : unknown},
                            {"ageSeconds", session.age.count()},
                            {"idleSeconds", session.idle.count()},
                            {"topics", names},
                            {"topicCount", session.topicCount},
                            {"topicsLeftOut", leftOut},
                            {"queued", session.queued},
                            {"queuedBytes", session.queuedBytes},
                            {"heldPolls", session.heldPolls},
                            {"polling", session.polling},
                            {"dropped", session.dropped},
                            {"messageIdBytes", session.messageIdBytes}});
    }

    nlohmann::json busiest = nlohmann::json::array();
    for (const TopicFigures* figures : reportedBusiest(registry)) {
        busiest.push_back({{"topic", reportedTopic(figures->topic)},
                           {"subscribers", figures->subscribers},
                           {"routed", figures->counts.routed},
                           {"dropped", figures->counts.dropped}});
    }

    const ProcessFigures& process = info.process;
    // The refused counter sums three separate causes, requests refused, connections of another
    // user and connections when busy. The metrics text splits the same sum into a request counter
    // and a connection counter.
    nlohmann::json document = {
        {"domain", info.domain},
        {"port", info.port},
        {"pid", info.pid},
        {"version", info.version},
        {"startedBy", info.startedBy},
        {"uptimeSeconds", info.uptime.count()},
        {"connections", {{"open", info.connectionsOpen}, {"max", info.connectionsMax}}},
        {"limits", limitsOf(info.config)},
        {"sessions",
         {{"count", registry.sessionCount},
          {"queueDepths", queueDepths},
          {"queued", registry.queuedMessages},
          {"heldPolls", registry.heldPolls},
          {"queuedBytes", registry.queuedBytes},
          {"messageIdBytes", registry.messageIdBytes},
          {"keptMessageIdWindows", registry.keptIdWindows},
          {"list", sessions}}},
        {"topics", topics},
        {"busiestTopics", busiest},
        {"process",
         {{"residentBytes", process.residentBytes},
          {"openDescriptors", process.openDescriptors},
          {"cpuSeconds", process.cpuSeconds}}},
        {"counters",
         {{"received", registry.counters.received},
          {"delivered", registry.counters.delivered},
          {"dropped", registry.counters.dropped},
          {"faults", info.faults},
          {"heldSends", registry.counters.heldSends},
          {"duplicates", registry.counters.duplicates},
          {"refused", info.refusedRequests + info.refusedOtherUser + info.refusedBusy}}},
    };
    // The key is present only when something was left out, so readers must treat its absence as
    // false. Shortening a long name or bounding the busiest list does not set it.
    if (truncated)
        document["truncated"] = true;
    if (info.federation)
        document["federation"] = federation::federationStatusJson(*info.federation);
    // Topics are client bytes: invalid UTF-8 is replaced rather than thrown on.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string metricsText(const StatusInfo& info)
{
    const RegistrySnapshot& registry = info.registry;
    std::string out;
    // The sample's value is a constant 1 because the facts are in the labels, the usual Prometheus
    // form for text that is not a number.
    out += "# HELP relaygated_info The service's version and domain.\n# TYPE relaygated_info gauge\n";
    out += "relaygated_info{version=\"" + labelValue(info.version) + "\",domain=\"" + labelValue(info.domain) +
           "\"} 1\n";
    // The cast picks the integer overload; the signed count of seconds would be ambiguous between
    // the two.
    metric(out, "relaygated_uptime_seconds", "gauge", "Seconds since the service started.",
           static_cast<std::uint64_t>(info.uptime.count()));
    metric(out, "relaygated_connections", "gauge", "Connections open now.", info.connectionsOpen);
    metric(out, "relaygated_connections_max", "gauge", "Connections served at once at most.", info.connectionsMax);
    metric(out, "relaygated_sessions", "gauge", "Sessions open now.", registry.sessionCount);
    metric(out, "relaygated_held_polls", "gauge", "Polls waiting for a message now.", registry.heldPolls);
    metric(out, "relaygated_topics", "gauge", "Topics with at least one subscriber.", registry.topicCount);
    metric(out, "relaygated_queued_messages", "gauge", "Messages queued for every session.",
           registry.queuedMessages);
    metric(out, "relaygated_queued_bytes", "gauge", "Bytes queued for every session.", registry.queuedBytes);
    metric(out, "relaygated_message_id_bytes", "gauge", "Bytes of the sessions' windows of recent MessageIds.",
           registry.messageIdBytes);
    metric(out, "relaygated_messages_received_total", "counter", "Messages accepted by SendMessage.",
           registry.counters.received);
    metric(out, "relaygated_messages_delivered_total", "counter", "Messages handed out by GetMessage.",
           registry.counters.delivered);
    metric(out, "relaygated_messages_dropped_total", "counter", "Messages dropped from full queues.",
           registry.counters.dropped);
    metric(out, "relaygated_sends_held_total", "counter", "Sends that waited for room in a listener's queue.",
           registry.counters.heldSends);
    metric(out, "relaygated_sends_duplicate_total", "counter", "Repeated sends answered without routing.",
           registry.counters.duplicates);
    metric(out, "relaygated_faults_total", "counter", "SOAP faults sent.", info.faults);
    metric(out, "relaygated_requests_refused_total", "counter", "Requests refused before they were read.",
           info.refusedRequests);
    metric(out, "relaygated_connections_refused_total", "counter",
           "Connections refused: of another user, or over MaxConnections.",
           info.refusedOtherUser + info.refusedBusy);
    // Selected once so that both families below cover the same topics. They need a loop each
    // because the format wants all samples of one family together under its HELP and TYPE lines.
    const std::vector<const TopicFigures*> busiest = reportedBusiest(registry);
    out += "# HELP relaygated_topic_messages_routed_total Messages taken in on the topic, of the busiest topics.\n"
           "# TYPE relaygated_topic_messages_routed_total counter\n";
    for (const TopicFigures* figures : busiest) {
        out += "relaygated_topic_messages_routed_total{topic=\"" + topicLabel(figures->topic) + "\"} " +
               std::to_string(figures->counts.routed) + "\n";
    }
    out += "# HELP relaygated_topic_messages_dropped_total Copies of the topic's messages dropped from full queues, "
           "of the busiest topics.\n# TYPE relaygated_topic_messages_dropped_total counter\n";
    for (const TopicFigures* figures : busiest) {
        out += "relaygated_topic_messages_dropped_total{topic=\"" + topicLabel(figures->topic) + "\"} " +
               std::to_string(figures->counts.dropped) + "\n";
    }

    const ProcessFigures& process = info.process;
    metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.residentBytes);
    metric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", process.virtualBytes);
    metric(out, "process_open_fds", "gauge", "Number of open file descriptors.", process.openDescriptors);
    // Zero counts as no figure here and leaves out the whole family, since a published limit of 0
    // would mislead anything that divides by it.
    if (process.maxDescriptors != 0)
        metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", process.maxDescriptors);
    metric(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           process.cpuSeconds);
    // Left out when zero for the same reason: it would read as a start in 1970.
    if (process.startTime != 0)
        metric(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               process.startTime);

    if (info.federation)
        out += federation::federationMetricsText(*info.federation);
    return out;
}

}  // namespace service
}  // namespace relaygate
