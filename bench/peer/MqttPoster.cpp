/*
 * Publishes bursts over one MQTT connection that is opened once and kept across bursts. Each go
 * from the channel runs publishBurst, which rewrites the marker in a shared payload buffer,
 * publishes until the deadline and then reports its counts.
 */
#include "MqttPoster.h"

#include <cstdint>
#include <exception>
#include <memory>

#include "BenchMessage.h"
#include "MonotonicClock.h"
#include "MqttPublisher.h"

namespace relaygate {
namespace bench {

namespace {

void publishBurst(const MqttPosterSettings& settings, MqttPublisher& publisher, std::string& payload,
                  PeerChannel& channel)
{
    const std::int64_t start = nowNs();
    const std::int64_t deadline = start + static_cast<std::int64_t>(settings.seconds * 1e9);
    std::uint64_t published = 0;
    std::uint64_t failed = 0;
    while (nowNs() < deadline) {
        // Due times count from the burst's start, so a late publish does not shift later ones.
        // Failures take a slot too: at rate 500 with 3 attempts made, the next is due 6 ms after
        // start.
        if (settings.rate > 0)
            waitUntilNs(start + static_cast<std::int64_t>(static_cast<double>(published + failed) * 1e9 /
                                                          settings.rate));
        // The number advances only on success, so a failed publish leaves no gap in the sequence.
        remarkBytes(payload, MessageKind::Data, published);
        if (publisher.publish(settings.topic, payload))
            ++published;
        else
            ++failed;
    }
    const std::int64_t end = nowNs();
    // The end marker carries the count of successful publishes.
    remarkBytes(payload, MessageKind::End, published);
    if (!publisher.publish(settings.topic, payload))
        ++failed;
    publisher.service();
    channel.report(ReportKind::Posted, published, end, start);
    channel.report(ReportKind::Failures, failed, nowNs(), 0);
}

}  // namespace

int runMqttPoster(const MqttPosterSettings& settings, PeerChannel& channel)
{
    std::unique_ptr<MqttPublisher> publisher;
    try {
        publisher.reset(new MqttPublisher(settings.port));
    } catch (const std::exception&) {
        channel.report(ReportKind::Ready, 0, nowNs(), -1);
        return 0;
    }
    std::string payload = markedBytes(MessageKind::Data, 0, settings.payloadBytes);
    channel.report(ReportKind::Ready, 0, nowNs(), 0);
    while (channel.waitForGo())
        publishBurst(settings, *publisher, payload, channel);
    return 0;
}

}  // namespace bench
}  // namespace relaygate
