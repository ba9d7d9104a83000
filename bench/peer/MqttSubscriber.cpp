/*
 * Counts marked messages from a broker and reports a summary for each burst. The calling thread
 * connects, starts mosquitto's network thread and waits for the finish, while the callbacks on
 * that thread subscribe, answer Ready and count. Both sides share one SubscriberState on the
 * caller's stack, so the network thread has to be stopped before runMqttSubscriber returns.
 */
#include "MqttSubscriber.h"

#include <atomic>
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

struct SubscriberState {
    PeerChannel* channel;
    const MqttSubscriberSettings* settings;
    // Set by the first answer, whichever path gives it, so Ready is reported once.
    std::atomic<bool> answered{false};
    // Only the network thread touches these.
    std::uint64_t received = 0;
    std::int64_t firstNs = 0;
    std::int64_t lastNs = 0;
    unsigned int endsSeen = 0;
};

void answerReady(SubscriberState& state, std::int64_t code)
{
    if (!state.answered.exchange(true))
        state.channel->report(ReportKind::Ready, 0, nowNs(), code);
}

// Success sends no Ready here, because the subscription is not yet acknowledged; onSubscribe does
// that. If mosquitto reconnects, this runs again and renews the subscription, and the answered
// flag holds back a second Ready.
void onConnect(struct mosquitto* client, void* user, int result)
{
    SubscriberState* state = static_cast<SubscriberState*>(user);
    if (result != 0)
        answerReady(*state, result);
    else if (mosquitto_subscribe(client, nullptr, state->settings->topic.c_str(), 0) != MOSQ_ERR_SUCCESS)
        answerReady(*state, -1);
}

void onSubscribe(struct mosquitto*, void* user, int, int, const int*)
{
    answerReady(*static_cast<SubscriberState*>(user), 0);
}

void onMessage(struct mosquitto*, void* user, const struct mosquitto_message* message)
{
    const std::int64_t now = nowNs();
    SubscriberState* state = static_cast<SubscriberState*>(user);
    std::uint64_t seq = 0;
    switch (parseMarkedBytes(message->payload, static_cast<std::size_t>(message->payloadlen), seq)) {
    case MessageKind::Data:
        if (state->received++ == 0)
            state->firstNs = now;
        state->lastNs = now;
        if (state->settings->reportEach)
            state->channel->report(ReportKind::Received, seq, now);
        break;
    case MessageKind::End:
        // With ends set to 2, the first marker only raises endsSeen to 1; the second reports the
        // totals and clears them for the next burst. A burst without data reports zeros.
        if (++state->endsSeen < state->settings->ends)
            break;
        state->endsSeen = 0;
        state->channel->report(ReportKind::Ended, state->received, state->lastNs, state->firstNs);
        state->received = 0;
        state->firstNs = state->lastNs = 0;
        break;
    case MessageKind::Other:
        break;
    }
}

}  // namespace

int runMqttSubscriber(const MqttSubscriberSettings& settings, PeerChannel& channel)
{
    mosquitto_lib_init();
    SubscriberState state;
    state.channel = &channel;
    state.settings = &settings;
    const std::string id = "relaygate-bench-" + std::to_string(::getpid()) + "-" + std::to_string(settings.peerIndex);
    struct mosquitto* client = mosquitto_new(id.c_str(), true, &state);
    if (client == nullptr) {
        answerReady(state, -1);
        mosquitto_lib_cleanup();
        return 0;
    }
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    mosquitto_message_callback_set(client, onMessage);

    int rc = mosquitto_connect(client, "127.0.0.1", settings.port, kKeepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_start(client);
    if (rc != MOSQ_ERR_SUCCESS) {
        answerReady(state, rc);
    } else {
        channel.waitForFinish();
        // The disconnect has to come first: without force, mosquitto_loop_stop waits for the
        // network thread, which ends only once the client has disconnected.
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
    }
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return 0;
}

}  // namespace bench
}  // namespace relaygate
