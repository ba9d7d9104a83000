// /metrics carries every figure of the federation object of /status, each
// with the value the object has.

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "FederationStatus.h"

namespace relaygate {
namespace federation {
namespace {

// "name value" lines of the text, without comments.
std::map<std::string, std::string> seriesOf(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t space = line.rfind(' ');
        values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

// snake_case of a camelCase key: droppedOut -> dropped_out
std::string snake(const std::string& key)
{
    std::string out;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

TEST(FederationStatusTest, MetricsCarryEveryFigureOfTheStatusObject)
{
    FederationStatus status;
    status.state = "stalled";
    status.server = "nats://127.0.0.1:4222";
    // Each a value of its own, so that one series showing another's figure
    // is seen.
    std::uint64_t next = 11;
    for (std::uint64_t* field : {&status.queued, &status.pending, &status.reconnects, &status.published,
                                 &status.received, &status.droppedOut, &status.droppedIn, &status.droppedInQueue,
                                 &status.lost, &status.late, &status.duplicates, &status.refused, &status.echoes,
                                 &status.subscriptions})
        *field = next++;
    status.dropped = status.droppedOut + status.droppedIn;

    const nlohmann::json object = federationStatusJson(status);
    const std::map<std::string, std::string> metrics = seriesOf(federationMetricsText(status));
    // Names as the service gives them: gauges as they are, counters with
    // _total, sizes with their unit.
    const std::map<std::string, std::string> names = {{"queued", "relaygated_federation_queued_messages"},
                                                      {"pending", "relaygated_federation_pending_bytes"},
                                                      {"subscriptions", "relaygated_federation_subscriptions"},
                                                      {"lost", "relaygated_federation_lost"}};
    std::size_t figures = 0;
    for (const auto& item : object.items()) {
        if (!item.value().is_number())
            continue;
        ++figures;
        auto named = names.find(item.key());
        const std::string name = named != names.end() ? named->second
                                                      : "relaygated_federation_" + snake(item.key()) + "_total";
        auto found = metrics.find(name);
        ASSERT_NE(metrics.end(), found) << item.key() << " has no series " << name;
        EXPECT_EQ(std::to_string(item.value().get<std::uint64_t>()), found->second) << name;
    }
    EXPECT_GE(figures, 14u) << object.dump();

    for (const char* state : {"connecting", "connected", "stalled", "reconnecting", "closed", "stopped"}) {
        const std::string name = std::string("relaygated_federation_state{state=\"") + state + "\"}";
        ASSERT_EQ(1u, metrics.count(name)) << name;
        EXPECT_EQ(status.state == state ? "1" : "0", metrics.at(name)) << name;
    }
    EXPECT_EQ("0", metrics.at("relaygated_federation_connected")) << "stalled is not up";
    status.state = "connected";
    EXPECT_EQ("1", seriesOf(federationMetricsText(status)).at("relaygated_federation_connected"));
}

}  // namespace
}  // namespace federation
}  // namespace relaygate
