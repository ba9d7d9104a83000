/*
 * Reads the service's JSON status over HTTP into a plain struct that tests can compare with what
 * they did. A fetch copies the fields out of the parsed body and reports an unexpected document as
 * error text instead of an exception. Waiting repeats the fetch, with 100 ms pauses, until the
 * caller's condition holds or time is up.
 */
#include "ServiceStatus.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "HttpGet.h"

namespace relaygate {
namespace testing {

long ServiceStatus::subscribersOf(const std::string& topic) const
{
    auto found = subscribers.find(topic);
    return found == subscribers.end() ? 0 : found->second;
}

ServiceStatus ServiceStatus::fetch(unsigned short port)
{
    ServiceStatus status;
    std::string body;
    if (!httpGet(port, "/status", body, status.error))
        return status;
    try {
        const nlohmann::json json = nlohmann::json::parse(body);
        status.sessions = json.at("sessions").at("count").get<long>();
        for (const nlohmann::json& topic : json.at("topics"))
            status.subscribers[topic.at("topic").get<std::string>()] = topic.at("subscribers").get<long>();
        const nlohmann::json& counters = json.at("counters");
        status.received = counters.at("received").get<long>();
        // Optional, unlike received: an absent counter leaves -1 and the fetch still succeeds.
        status.duplicates = counters.value("duplicates", -1L);
        for (const nlohmann::json& session : json.at("sessions").value("list", nlohmann::json::array()))
            status.sessionPids.push_back(session.value("pid", nlohmann::json()).is_number()
                                             ? session.at("pid").get<long>()
                                             : 0);
        // Set last: if a required key is missing, fields read before the throw stay filled but
        // reachable stays false.
        status.reachable = true;
    } catch (const nlohmann::json::exception& e) {
        status.error = std::string("unexpected status document: ") + e.what();
    }
    return status;
}

ServiceStatus waitForStatus(unsigned short port, const std::function<bool(const ServiceStatus&)>& accept,
                            std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ServiceStatus status = ServiceStatus::fetch(port);
        // Tested after the fetch, so even a zero timeout reads once. At the deadline the status
        // returned may not satisfy accept, so callers check it again.
        if ((status.reachable && accept(status)) || std::chrono::steady_clock::now() >= deadline)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace testing
}  // namespace relaygate
