#include "MqttSubscriber.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include <mosquitto.h>

#include "BenchMessage.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

namespace {

constexpr int kKeepAliveSeconds = 60;
// How long one turn of the network loop may wait for traffic before the
// control pipe is looked at again.
constexpr int kLoopTurnMs = 100;

struct SubscriberState {
    PeerChannel* channel;
    std::string topic;
    bool failed;
};

void onConnect(struct mosquitto* client, void* user, int result)
{
    SubscriberState* state = static_cast<SubscriberState*>(user);
    if (result != 0 || mosquitto_subscribe(client, nullptr, state->topic.c_str(), 0) != MOSQ_ERR_SUCCESS) {
        state->failed = true;
        state->channel->report(ReportKind::Ready, 0, nowNs(), result != 0 ? result : -1);
    }
}

void onSubscribe(struct mosquitto*, void* user, int, int, const int*)
{
    static_cast<SubscriberState*>(user)->channel->report(ReportKind::Ready, 0, nowNs(), 0);
}

void onMessage(struct mosquitto*, void* user, const struct mosquitto_message* message)
{
    const std::int64_t now = nowNs();
    std::uint64_t seq = 0;
    if (parseMarkedBytes(message->payload, static_cast<std::size_t>(message->payloadlen), seq))
        static_cast<SubscriberState*>(user)->channel->report(ReportKind::Received, seq, now);
}

}  // namespace

int runMqttSubscriber(unsigned short port, const std::string& topic, unsigned int peerIndex, PeerChannel& channel)
{
    mosquitto_lib_init();
    SubscriberState state{&channel, topic, false};
    const std::string id = "relaygate-bench-" + std::to_string(::getpid()) + "-" + std::to_string(peerIndex);
    struct mosquitto* client = mosquitto_new(id.c_str(), true, &state);
    if (client == nullptr) {
        channel.report(ReportKind::Ready, 0, nowNs(), -1);
        mosquitto_lib_cleanup();
        return 0;
    }
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    mosquitto_message_callback_set(client, onMessage);

    int rc = mosquitto_connect(client, "127.0.0.1", port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        channel.report(ReportKind::Ready, 0, nowNs(), rc);
    } else {
        while (!state.failed && !channel.finishRequested(0)) {
            rc = mosquitto_loop(client, kLoopTurnMs, 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                std::fprintf(stderr, "relaygate_bench_peer: MQTT loop: %s\n", mosquitto_strerror(rc));
                break;
            }
        }
        mosquitto_disconnect(client);
    }
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return 0;
}

}  // namespace bench
}  // namespace relaygate
