#include "StatusReport.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "TextEscape.h"

namespace relaygate {
namespace tool {

namespace {

using nlohmann::json;

const json& member(const json& object, const char* name, const std::string& where)
{
    auto found = object.find(name);
    if (found == object.end())
        throw std::runtime_error(where + " has no \"" + name + "\"");
    return *found;
}

long long count(const json& value, const std::string& what)
{
    if (!value.is_number_integer() || value.get<long long>() < 0)
        throw std::runtime_error(what + " is not a non-negative whole number");
    return value.get<long long>();
}

const json& object(const json& value, const std::string& what)
{
    if (!value.is_object())
        throw std::runtime_error(what + " is not an object");
    return value;
}

const json& array(const json& value, const std::string& what)
{
    if (!value.is_array())
        throw std::runtime_error(what + " is not an array");
    return value;
}

}  // namespace

bool readStatusJson(const std::string& body, StatusReport& report, std::string& error)
{
    json root = json::parse(body, nullptr, false);
    if (root.is_discarded()) {
        error = "the reply is not JSON";
        return false;
    }
    try {
        object(root, "the reply");
        const json& domain = member(root, "domain", "the reply");
        if (!domain.is_string())
            throw std::runtime_error("\"domain\" is not a string");
        report.servedDomain = domain.get<std::string>();
        report.pid = count(member(root, "pid", "the reply"), "\"pid\"");

        const json& sessions = object(member(root, "sessions", "the reply"), "\"sessions\"");
        report.sessionCount = count(member(sessions, "count", "\"sessions\""), "\"sessions.count\"");
        report.queueDepths.clear();
        for (const json& depth : array(member(sessions, "queueDepths", "\"sessions\""), "\"sessions.queueDepths\""))
            report.queueDepths.push_back(count(depth, "a queue depth"));

        report.topics.clear();
        for (const json& entry : array(member(root, "topics", "the reply"), "\"topics\"")) {
            object(entry, "a topic entry");
            const json& topic = member(entry, "topic", "a topic entry");
            if (!topic.is_string())
                throw std::runtime_error("a topic name is not a string");
            report.topics.push_back({topic.get<std::string>(),
                                     count(member(entry, "subscribers", "a topic entry"), "a subscriber count")});
        }

        const json& counters = object(member(root, "counters", "the reply"), "\"counters\"");
        report.received = count(member(counters, "received", "\"counters\""), "\"counters.received\"");
        report.delivered = count(member(counters, "delivered", "\"counters\""), "\"counters.delivered\"");
        report.dropped = count(member(counters, "dropped", "\"counters\""), "\"counters.dropped\"");
        report.faults = count(member(counters, "faults", "\"counters\""), "\"counters.faults\"");
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

std::string statusTable(const StatusReport& report)
{
    std::ostringstream out;
    out << "domain     " << escapeControls(report.domain) << "\n";
    out << "state      " << (report.up ? "up" : "down") << "\n";
    out << "port       " << report.port << "\n";
    if (!report.up) {
        if (!report.reason.empty())
            out << "reason     " << report.reason << "\n";
        return out.str();
    }
    out << "pid        " << report.pid << "\n";
    out << "sessions   " << report.sessionCount;
    if (!report.queueDepths.empty()) {
        out << " (queue depths";
        for (long long depth : report.queueDepths)
            out << " " << depth;
        out << ")";
    }
    out << "\n";
    out << "counters   received " << report.received << ", delivered " << report.delivered << ", dropped "
        << report.dropped << ", faults " << report.faults << "\n";

    std::size_t width = 5;   // "TOPIC"
    std::vector<std::string> names;
    for (const TopicCount& topic : report.topics) {
        names.push_back(escapeControls(topic.topic));
        width = std::max(width, names.back().size());
    }
    out << "\n" << std::string("TOPIC") << std::string(width - 5 + 2, ' ') << "SUBSCRIBERS\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        out << names[i] << std::string(width - names[i].size() + 2, ' ') << report.topics[i].subscribers << "\n";
    return out.str();
}

nlohmann::json statusJson(const StatusReport& report)
{
    json out = {{"domain", report.domain}, {"state", report.up ? "up" : "down"}, {"port", report.port}};
    if (!report.up) {
        out["reason"] = report.reason;
        return out;
    }
    json topics = json::array();
    for (const TopicCount& topic : report.topics)
        topics.push_back({{"topic", topic.topic}, {"subscribers", topic.subscribers}});
    out["pid"] = report.pid;
    out["sessions"] = {{"count", report.sessionCount}, {"queueDepths", report.queueDepths}};
    out["topics"] = topics;
    out["counters"] = {{"received", report.received},
                       {"delivered", report.delivered},
                       {"dropped", report.dropped},
                       {"faults", report.faults}};
    return out;
}

}  // namespace tool
}  // namespace relaygate
