/*
 * Turns the JSON body of a /status reply into a StatusReport, and turns a StatusReport into a text
 * table or into JSON. readStatusJson walks the parsed reply with small checking helpers that throw
 * on a missing or mistyped member; it catches the exception and returns its text as the error.
 * Optional members stay unset when the reply lacks them, and both statusTable and statusJson use
 * that to leave out what the service did not say. The table escapes text taken from the reply
 * before printing it, and both outputs stop early for a host that is down.
 */
#include "StatusReport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "ProcessName.h"
#include "TextEscape.h"

namespace relaygate {
namespace tool {

namespace {

using nlohmann::json;
// The reply is read with its members in the service's order, so that
// counters a newer service adds are shown in that order.
using Reply = nlohmann::ordered_json;

// These must be present in the reply's "counters" and are shown first, in this order, whatever
// their order in the reply.
const char* const kMainCounters[] = {"received", "delivered", "dropped", "faults"};

// The result refers into `object`, so the parsed reply must outlive it. `where` names the place in
// the error text, as in: "sessions" has no "count".
const Reply& member(const Reply& object, const char* name, const std::string& where)
{
    auto found = object.find(name);
    if (found == object.end())
        throw std::runtime_error(where + " has no \"" + name + "\"");
    return *found;
}

// A null pointer means the member is absent. A member that is present with the JSON value null
// gives a valid pointer, and readSession relies on that difference for "pid" and "program".
const Reply* optionalMember(const Reply& object, const char* name)
{
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The type is checked before the value is read, so 3 passes while 3.0, "3" and -1 throw.
long long count(const Reply& value, const std::string& what)
{
    if (!value.is_number_integer() || value.get<long long>() < 0)
        throw std::runtime_error(what + " is not a non-negative whole number");
    return value.get<long long>();
}

// Only absence gives none. A member that is there but is not a count, null included, still throws
// and makes the whole reply invalid.
boost::optional<long long> optionalCount(const Reply& object, const char* name, const std::string& where)
{
    const Reply* value = optionalMember(object, name);
    if (value == nullptr)
        return boost::none;
    return count(*value, where + "." + name);
}

// Returns its argument, so the check can be wrapped round a lookup and the result used at once
// without a copy.
const Reply& object(const Reply& value, const std::string& what)
{
    if (!value.is_object())
        throw std::runtime_error(what + " is not an object");
    return value;
}

const Reply& array(const Reply& value, const std::string& what)
{
    if (!value.is_array())
        throw std::runtime_error(what + " is not an array");
    return value;
}

std::string text(const Reply& value, const std::string& what)
{
    if (!value.is_string())
        throw std::runtime_error(what + " is not a string");
    return value.get<std::string>();
}

// Takes whole numbers as well as fractions, so both 12 and 12.5 are accepted.
double seconds(const Reply& value, const std::string& what)
{
    if (!value.is_number() || value.get<double>() < 0)
        throw std::runtime_error(what + " is not a non-negative number");
    return value.get<double>();
}

// An absent member reads as false, so a service that never sends "truncated" counts as having sent
// a full list.
bool flag(const Reply& object, const char* name, const std::string& where)
{
    const Reply* value = optionalMember(object, name);
    if (value == nullptr)
        return false;
    if (!value->is_boolean())
        throw std::runtime_error(where + "." + name + " is not true or false");
    return value->get<bool>();
}

// The counts of an object: those `first` names, which must be there, then
// the others in the reply's order.
std::vector<std::pair<std::string, long long>> counts(const Reply& value, const std::string& what,
                                                      const std::vector<std::string>& first = {})
{
    // Must come before the loop over the members, because it.key() is valid for objects only.
    object(value, what);
    std::vector<std::pair<std::string, long long>> out;
    for (const std::string& name : first)
        out.emplace_back(name, count(member(value, name.c_str(), what), what + "." + name));
    // Members added by a newer service are shown when they are counts and
    // passed over otherwise (federation's state and server are read apart).
    for (auto it = value.begin(); it != value.end(); ++it) {
        // These names were added above; without the skip they would appear twice. A reply with
        // "extra": 2 ahead of "received": 9 gives received, delivered, dropped and faults first
        // and extra last.
        if (std::find(first.begin(), first.end(), it.key()) != first.end())
            continue;
        if (it.value().is_number_integer() && it.value().get<long long>() >= 0)
            out.emplace_back(it.key(), it.value().get<long long>());
    }
    return out;
}

// No member is required here, so an empty object gives an entry with nothing set. A member of the
// wrong type still throws, and one bad entry rejects the whole reply.
SessionEntry readSession(const Reply& value)
{
    const std::string where = "a session entry";
    object(value, where);
    SessionEntry entry;
    entry.id = optionalCount(value, "id", where);
    entry.ageSeconds = optionalCount(value, "ageSeconds", where);
    entry.idleSeconds = optionalCount(value, "idleSeconds", where);
    entry.queued = optionalCount(value, "queued", where);
    entry.queuedBytes = optionalCount(value, "queuedBytes", where);
    entry.heldPolls = optionalCount(value, "heldPolls", where);
    entry.dropped = optionalCount(value, "dropped", where);
    // null where the service could not find the process.
    if (const Reply* pid = optionalMember(value, "pid")) {
        // Set as soon as "pid" is present, even as null. It keeps apart a service that does not
        // report processes from one that looked and found none, which processCell and statusJson
        // show differently.
        entry.processShown = true;
        if (!pid->is_null())
            entry.pid = count(*pid, where + ".pid");
    }
    // Does not set processShown: an entry with "program" but no "pid" member is shown as one
    // without process details.
    if (const Reply* program = optionalMember(value, "program")) {
        if (!program->is_null())
            entry.program = text(*program, where + ".program");
    }
    if (const Reply* topics = optionalMember(value, "topics"))
        for (const Reply& topic : array(*topics, where + ".topics"))
            entry.topics.push_back(text(topic, "a session's topic"));
    return entry;
}

// Unlike a session entry, this one needs its four members; a missing one rejects the reply.
TopicTraffic readTopicTraffic(const Reply& value)
{
    const std::string where = "a busiest topic entry";
    object(value, where);
    TopicTraffic traffic;
    traffic.topic = text(member(value, "topic", where), where + ".topic");
    traffic.subscribers = count(member(value, "subscribers", where), where + ".subscribers");
    traffic.routed = count(member(value, "routed", where), where + ".routed");
    traffic.dropped = count(member(value, "dropped", where), where + ".dropped");
    return traffic;
}

// Each figure may be missing by itself, so the caller can get a ProcessUse with nothing set.
ProcessUse readProcessUse(const Reply& value)
{
    const std::string where = "\"process\"";
    object(value, where);
    ProcessUse use;
    use.residentBytes = optionalCount(value, "residentBytes", where);
    use.openDescriptors = optionalCount(value, "openDescriptors", where);
    if (const Reply* cpu = optionalMember(value, "cpuSeconds"))
        use.cpuSeconds = seconds(*cpu, where + ".cpuSeconds");
    return use;
}

// "heldSends" -> "held sends"
std::string words(const std::string& name)
{
    std::string out;
    for (char c : name) {
        // The casts to unsigned char are needed because isupper and tolower are undefined for
        // negative values, which a plain char can hold for bytes above 127.
        if (std::isupper(static_cast<unsigned char>(c))) {
            out += ' ';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    // Names of extra counters come from the reply, so they are escaped like its other text.
    return escapeControls(out);
}

// Gives one line such as "received 12, held sends 3", in the order of the list. An empty list
// gives an empty string.
std::string countList(const std::vector<std::pair<std::string, long long>>& values)
{
    std::string out;
    for (const auto& value : values)
        out += (out.empty() ? "" : ", ") + words(value.first) + " " + std::to_string(value.second);
    return out;
}

// Only 1 takes the singular: "1 held poll", but "0 held polls".
std::string plural(long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Left-aligned columns, two blanks apart.
std::string table(const std::vector<std::vector<std::string>>& rows)
{
    // The first pass finds the widest cell of each column and the second pads to it, since a row
    // cannot be laid out before the later ones are known. With a widest cell of 8, "TOPIC" gets 8
    // - 5 + 2 = 5 blanks after it.
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Grows to the longest row seen so far, so rows may differ in length. New columns
            // start at width 0.
            widths.resize(std::max(widths.size(), row.size()));
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::ostringstream out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        // An empty last cell would otherwise leave the padding of the cell before it at the end of
        // the line. For a line of blanks find_last_not_of returns npos, npos + 1 wraps to 0, and
        // the line is emptied.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << "\n";
    }
    return out.str();
}

std::string cell(const boost::optional<long long>& value)
{
    return value ? std::to_string(*value) : "-";
}

// "-" where the service does not say, "unknown" where it could not tell.
std::string processCell(const SessionEntry& entry, const std::string& value, bool given)
{
    // `given` is passed apart from `value` because the caller hands over an empty string when it
    // has nothing to show.
    if (!entry.processShown)
        return "-";
    return given ? value : "unknown";
}

std::string durationCell(const boost::optional<long long>& value)
{
    return value ? durationText(*value) : "-";
}

// Uses the plain json type, which sorts members by name, so the reply's order is kept in the table
// but not here. An empty list gives an empty object, not null.
json countsJson(const std::vector<std::pair<std::string, long long>>& values)
{
    json out = json::object();
    for (const auto& value : values)
        out[value.first] = value.second;
    return out;
}

}  // namespace

// Fills the report member by member, so on failure the ones read before the error are already
// changed; use the report only when this returns true. It does not touch the fields the caller
// sets itself, such as `domain`, `port` and `up`.
bool readStatusJson(const std::string& body, StatusReport& report, std::string& error)
{
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value. This
    // call stands outside the try block and relies on that.
    Reply root = Reply::parse(body, nullptr, false);
    if (root.is_discarded()) {
        error = "the reply is not JSON";
        return false;
    }
    try {
        object(root, "the reply");
        // "domain" and "pid" are required; queryStatus needs the domain to tell whether the right
        // host answered.
        report.servedDomain = text(member(root, "domain", "the reply"), "\"domain\"");
        report.pid = count(member(root, "pid", "the reply"), "\"pid\"");
        if (const Reply* version = optionalMember(root, "version"))
            report.version = text(*version, "\"version\"");
        report.startedBy = optionalCount(root, "startedBy", "the reply");
        report.uptimeSeconds = optionalCount(root, "uptimeSeconds", "the reply");
        if (const Reply* connections = optionalMember(root, "connections")) {
            object(*connections, "\"connections\"");
            report.connectionsOpen = optionalCount(*connections, "open", "\"connections\"");
            report.connectionsMax = optionalCount(*connections, "max", "\"connections\"");
        }
        if (const Reply* limits = optionalMember(root, "limits"))
            report.limits = counts(*limits, "\"limits\"");

        const Reply& sessions = object(member(root, "sessions", "the reply"), "\"sessions\"");
        report.sessionCount = count(member(sessions, "count", "\"sessions\""), "\"sessions.count\"");
        // Cleared because the entries are appended, and a report used before would keep its old
        // depths.
        report.queueDepths.clear();
        for (const Reply& depth : array(member(sessions, "queueDepths", "\"sessions\""), "\"sessions.queueDepths\""))
            report.queueDepths.push_back(count(depth, "a queue depth"));
        report.heldPolls = optionalCount(sessions, "heldPolls", "\"sessions\"");
        if (const Reply* list = optionalMember(sessions, "list")) {
            // Creates the list even if the reply's one is empty, so that "no sessions" stays
            // distinct from "does not list its sessions".
            report.sessions.emplace();
            for (const Reply& entry : array(*list, "\"sessions.list\""))
                report.sessions->push_back(readSession(entry));
        }
        report.sessionsTruncated = flag(sessions, "truncated", "\"sessions\"");

        // "topics" is required but may be an empty array. Its "truncated" mark sits at the top
        // level of the reply, while the one for sessions sits inside "sessions".
        report.topics.clear();
        for (const Reply& entry : array(member(root, "topics", "the reply"), "\"topics\"")) {
            object(entry, "a topic entry");
            report.topics.push_back({text(member(entry, "topic", "a topic entry"), "a topic name"),
                                     count(member(entry, "subscribers", "a topic entry"), "a subscriber count")});
        }
        report.topicsTruncated = flag(root, "truncated", "the reply");
        if (const Reply* busiest = optionalMember(root, "busiestTopics")) {
            // As with the sessions, an empty list in the reply is kept as set but empty.
            report.busiestTopics.emplace();
            for (const Reply& entry : array(*busiest, "\"busiestTopics\""))
                report.busiestTopics->push_back(readTopicTraffic(entry));
        }
        if (const Reply* process = optionalMember(root, "process"))
            report.process = readProcessUse(*process);

        report.counters = counts(member(root, "counters", "the reply"), "\"counters\"",
                                 std::vector<std::string>(std::begin(kMainCounters), std::end(kMainCounters)));

        if (const Reply* federation = optionalMember(root, "federation")) {
            object(*federation, "\"federation\"");
            // Filled apart and stored at the end, so a bad member in "federation" leaves
            // report.federation as it was.
            FederationState state;
            state.state = text(member(*federation, "state", "\"federation\""), "\"federation.state\"");
            if (const Reply* server = optionalMember(*federation, "server"))
                state.server = text(*server, "\"federation.server\"");
            // "state" and "server" are strings by now, or the lines above would have thrown, so
            // counts passes over them and keeps just the numbers.
            state.counters = counts(*federation, "\"federation\"");
            report.federation = state;
        }
    } catch (const std::exception& e) {
        // Takes errors thrown by the JSON library as well as those of the helpers above.
        error = e.what();
        return false;
    }
    return true;
}

// Shows the two largest fitting units and drops the rest without rounding. 90061 gives 90061 /
// 86400 = 1 d, and the remainder 3661 / 3600 = 1, so "1 d 1 h"; 3725 gives "1 h 2 min"; 59 falls
// through to "59 s".
std::string durationText(long long seconds)
{
    const long long units[] = {86400, 3600, 60, 1};
    const char* names[] = {"d", "h", "min", "s"};
    // Stops before the last unit, because the body also reads entry i + 1.
    for (std::size_t i = 0; i < 3; ++i)
        if (seconds >= units[i])
            return std::to_string(seconds / units[i]) + " " + names[i] + " " +
                   std::to_string(seconds % units[i] / units[i + 1]) + " " + names[i + 1];
    return std::to_string(seconds) + " s";
}

// Works in steps of 1024 with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576
// gives "1.0 MiB".
std::string bytesText(long long bytes)
{
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // The second condition stops at the last unit, so larger values stay in TiB instead of running
    // past the array.
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char number[32];
    std::snprintf(number, sizeof number, "%.1f %s", value, units[unit]);
    return number;
}

// Prints a line only for what the report holds, then the topic tables. The list of sessions is
// added only on request, because it can be long.
std::string statusTable(const StatusReport& report, bool withSessions)
{
    std::ostringstream out;
    // Pads labels to 13 characters so the values line up: "pid" gets 10 blanks. A label of 13 or
    // more would still get one blank.
    auto line = [&out](const char* label, const std::string& value) {
        std::string name(label);
        out << name << std::string(name.size() < 13 ? 13 - name.size() : 1, ' ') << value << "\n";
    };
    line("domain", escapeControls(report.domain));
    line("state", report.up ? "up" : "down");
    line("port", std::to_string(report.port));
    if (!report.missingStore.empty())
        line("store", escapeControls(report.missingStore) + " (none yet: the first client creates it with this port)");
    if (!report.lockFile.empty())
        line("lock file", escapeControls(report.lockFile));
    // The fields below come from a reply, and a host that is down gave none.
    if (!report.up) {
        if (!report.reason.empty())
            line("reason", report.reason);
        return out.str();
    }
    line("pid", std::to_string(report.pid));
    if (report.version)
        line("version", escapeControls(*report.version));
    if (report.uptimeSeconds)
        line("uptime", durationText(*report.uptimeSeconds));
    // A value of 0 is not shown as a process here, though statusJson still passes it on.
    if (report.startedBy && *report.startedBy > 0)
        line("started by", describeProcess(*report.startedBy));
    if (report.connectionsOpen)
        line("connections", std::to_string(*report.connectionsOpen) +
                                (report.connectionsMax ? " of " + std::to_string(*report.connectionsMax) : ""));
    // The parts are collected first, so the line is left out when the service sent "process"
    // without a known figure.
    if (report.process) {
        std::vector<std::string> uses;
        if (report.process->residentBytes)
            uses.push_back(bytesText(*report.process->residentBytes) + " resident");
        if (report.process->openDescriptors)
            uses.push_back(plural(*report.process->openDescriptors, "open descriptor", "open descriptors"));
        if (report.process->cpuSeconds) {
            char cpu[32];
            // snprintf cuts an overlong number to the buffer, which matters because the value
            // comes from the reply without an upper limit.
            std::snprintf(cpu, sizeof cpu, "%.2f s of CPU", *report.process->cpuSeconds);
            uses.push_back(cpu);
        }
        std::string process;
        for (const std::string& use : uses)
            process += (process.empty() ? "" : ", ") + use;
        if (!process.empty())
            line("process", process);
    }

    // One line however many sessions there are; --sessions lists them.
    std::string sessions = std::to_string(report.sessionCount);
    std::vector<std::string> details;
    if (report.heldPolls)
        details.push_back(plural(*report.heldPolls, "held poll", "held polls"));
    // The check is needed for max_element, whose result must not be dereferenced for an empty
    // range.
    if (!report.queueDepths.empty()) {
        // The start value 0LL makes the sum a long long; a plain 0 would add up in int.
        const long long queued = std::accumulate(report.queueDepths.begin(), report.queueDepths.end(), 0LL);
        const long long deepest = *std::max_element(report.queueDepths.begin(), report.queueDepths.end());
        details.push_back(plural(queued, "queued message", "queued messages"));
        // With a single queue the deepest one equals the total, so it is left out. Depths 3, 0 and
        // 5 with a count of 3 give "3 (8 queued messages, deepest queue 5)" when held polls are
        // not reported.
        if (deepest > 0 && report.queueDepths.size() > 1)
            details.push_back("deepest queue " + std::to_string(deepest));
    }
    // The first detail opens the bracket and the others get commas; the bracket is closed below
    // only if there was a detail.
    for (std::size_t i = 0; i < details.size(); ++i)
        sessions += (i == 0 ? " (" : ", ") + details[i];
    if (!details.empty())
        sessions += ")";
    line("sessions", sessions);
    line("counters", countList(report.counters));
    if (report.federation) {
        std::string federation = escapeControls(report.federation->state);
        if (!report.federation->server.empty())
            federation += ", " + escapeControls(report.federation->server);
        if (!report.federation->counters.empty())
            federation += " (" + countList(report.federation->counters) + ")";
        line("federation", federation);
    }

    // The heading is an ordinary first row, so it takes part in the column widths. Names are
    // escaped before they reach table, so that the widths match what is printed.
    std::vector<std::vector<std::string>> topics{{"TOPIC", "SUBSCRIBERS"}};
    for (const TopicCount& topic : report.topics)
        topics.push_back({escapeControls(topic.topic), std::to_string(topic.subscribers)});
    out << "\n" << table(topics);
    if (report.topicsTruncated)
        out << "(the service host lists only the first " << report.topics.size() << " topics)\n";

    // Traffic since start, the busiest first; a service without any lists none.
    if (report.busiestTopics && !report.busiestTopics->empty()) {
        std::vector<std::vector<std::string>> busiest{{"BUSIEST TOPIC", "SUBSCRIBERS", "ROUTED", "DROPPED"}};
        for (const TopicTraffic& traffic : *report.busiestTopics)
            busiest.push_back({escapeControls(traffic.topic), std::to_string(traffic.subscribers),
                               std::to_string(traffic.routed), std::to_string(traffic.dropped)});
        out << "\n" << table(busiest);
    }

    if (withSessions) {
        out << "\n";
        // Unset means the service sent no list. An empty list goes to the other branch and prints
        // the headings alone.
        if (!report.sessions) {
            out << "(this service host does not list its sessions)\n";
        } else {
            std::vector<std::vector<std::string>> rows{
                {"SESSION", "PID", "PROGRAM", "AGE", "IDLE", "QUEUED", "BYTES", "POLLS", "DROPPED", "TOPICS"}};
            for (const SessionEntry& entry : *report.sessions) {
                std::string names;
                for (const std::string& topic : entry.topics)
                    names += (names.empty() ? "" : ",") + escapeControls(topic);
                // The program is shown only together with a pid. With "pid" null in the reply both
                // cells read "unknown", and without a "pid" member both read "-".
                rows.push_back({cell(entry.id), processCell(entry, entry.pid ? std::to_string(*entry.pid) : "", bool(entry.pid)),
                                processCell(entry, entry.program ? escapeControls(*entry.program) : "",
                                            bool(entry.pid && entry.program)),
                                durationCell(entry.ageSeconds), durationCell(entry.idleSeconds),
                                cell(entry.queued), cell(entry.queuedBytes), cell(entry.heldPolls),
                                cell(entry.dropped), names});
            }
            out << table(rows);
            if (report.sessionsTruncated)
                out << "(the service host lists only the first " << report.sessions->size() << " sessions)\n";
        }
    }
    return out.str();
}

// Gives the same facts as the table but as raw numbers, so 90061 seconds stays 90061. Text goes in
// without escapeControls, since writing out JSON escapes control characters itself. The session
// list is included whenever the service sent one.
nlohmann::json statusJson(const StatusReport& report)
{
    json out = {{"domain", report.domain}, {"state", report.up ? "up" : "down"}, {"port", report.port}};
    // Both members appear only for a store that does not exist; "storeExists" is never written as
    // true.
    if (!report.missingStore.empty()) {
        out["store"] = report.missingStore;
        out["storeExists"] = false;
    }
    if (!report.lockFile.empty())
        out["lockFile"] = report.lockFile;
    // A down report always carries "reason", even an empty one, whereas the table leaves an empty
    // one out.
    if (!report.up) {
        out["reason"] = report.reason;
        return out;
    }
    out["pid"] = report.pid;
    if (report.version)
        out["version"] = *report.version;
    if (report.startedBy)
        out["startedBy"] = *report.startedBy;
    if (report.uptimeSeconds)
        out["uptimeSeconds"] = *report.uptimeSeconds;
    // Either figure is enough here, while the table shows the maximum only beside the open count.
    if (report.connectionsOpen || report.connectionsMax) {
        json connections = json::object();
        if (report.connectionsOpen)
            connections["open"] = *report.connectionsOpen;
        if (report.connectionsMax)
            connections["max"] = *report.connectionsMax;
        out["connections"] = connections;
    }
    if (!report.limits.empty())
        out["limits"] = countsJson(report.limits);

    json sessions = {{"count", report.sessionCount}, {"queueDepths", report.queueDepths}};
    if (report.heldPolls)
        sessions["heldPolls"] = *report.heldPolls;
    if (report.sessions) {
        json list = json::array();
        for (const SessionEntry& entry : *report.sessions) {
            json item = json::object();
            // Pairs each member name with a pointer to its field so that one loop can write them.
            // The first star below reads the pointer and the second the optional's value; unset
            // ones are left out.
            const std::pair<const char*, const boost::optional<long long>*> fields[] = {
                {"id", &entry.id},         {"ageSeconds", &entry.ageSeconds}, {"idleSeconds", &entry.idleSeconds},
                {"queued", &entry.queued}, {"queuedBytes", &entry.queuedBytes}, {"heldPolls", &entry.heldPolls},
                {"dropped", &entry.dropped}};
            for (const auto& field : fields)
                if (*field.second)
                    item[field.first] = **field.second;
            if (entry.processShown) {
                // An unknown process is written as null and an unreported one is left out, the
                // same distinction readSession makes when reading.
                item["pid"] = entry.pid ? json(*entry.pid) : json(nullptr);
                item["program"] = entry.pid && entry.program ? json(*entry.program) : json(nullptr);
            }
            item["topics"] = entry.topics;
            list.push_back(item);
        }
        sessions["list"] = list;
    }
    if (report.sessionsTruncated)
        sessions["truncated"] = true;
    out["sessions"] = sessions;

    json topics = json::array();
    for (const TopicCount& topic : report.topics)
        topics.push_back({{"topic", topic.topic}, {"subscribers", topic.subscribers}});
    out["topics"] = topics;
    if (report.topicsTruncated)
        out["truncated"] = true;
    // Written even when empty, unlike in the table, so a reader can tell an empty list from one
    // the service does not send.
    if (report.busiestTopics) {
        json busiest = json::array();
        for (const TopicTraffic& traffic : *report.busiestTopics)
            busiest.push_back({{"topic", traffic.topic}, {"subscribers", traffic.subscribers},
                               {"routed", traffic.routed}, {"dropped", traffic.dropped}});
        out["busiestTopics"] = busiest;
    }
    // May come out as an empty object if the service sent "process" with none of the known
    // figures.
    if (report.process) {
        json process = json::object();
        if (report.process->residentBytes)
            process["residentBytes"] = *report.process->residentBytes;
        if (report.process->openDescriptors)
            process["openDescriptors"] = *report.process->openDescriptors;
        if (report.process->cpuSeconds)
            process["cpuSeconds"] = *report.process->cpuSeconds;
        out["process"] = process;
    }
    out["counters"] = countsJson(report.counters);
    if (report.federation) {
        // The counters sit beside "state" and "server" in one flat object, the same shape
        // readStatusJson reads. An empty server name is left out.
        json federation = countsJson(report.federation->counters);
        federation["state"] = report.federation->state;
        if (!report.federation->server.empty())
            federation["server"] = report.federation->server;
        out["federation"] = federation;
    }
    return out;
}

}  // namespace tool
}  // namespace relaygate
