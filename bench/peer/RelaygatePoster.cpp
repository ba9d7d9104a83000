/*
 * Posts bursts of numbered messages through the dispatcher and reports how each burst went over
 * the peer's channel. An optional warm-up post comes first and its outcome goes out in the Ready
 * record; a failure there ends the run. After that each go from the driver starts one burst, or a
 * single burst runs at once. The counters are local to a burst, so every burst numbers its
 * messages from 0.
 */
#include "RelaygatePoster.h"

#include <boost/shared_ptr.hpp>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#include "BenchMessage.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

namespace {

// One burst of posts, closed by the end marker, with its totals reported.
void postBurst(const PosterSettings& settings, MessageDispatcher* dispatcher,
               const boost::shared_ptr<TextPayload>& payload, PeerChannel& channel)
{
    const std::int64_t start = nowNs();
    const std::int64_t deadline =
        settings.seconds > 0 ? start + static_cast<std::int64_t>(settings.seconds * 1e9) : 0;
    std::uint64_t attempts = 0;
    std::uint64_t posted = 0;
    std::uint64_t refused = 0;
    std::int64_t firstRefusal = 0;
    for (;;) {
        // The limit counts attempts, refused ones included, so a dispatcher that refuses
        // everything still ends the burst.
        if (settings.count != 0 && attempts >= settings.count)
            break;
        if (deadline != 0 && nowNs() >= deadline)
            break;
        // Due times are counted from start, not from the previous post, so delays do not add up:
        // at rate 200, attempt 3 is due 15 ms after start.
        if (settings.rate > 0)
            waitUntilNs(start + static_cast<std::int64_t>(static_cast<double>(attempts) * 1e9 / settings.rate));
        const MessageDispatcher::ErrorCode code =
            dispatcher->postMessage(makeMessage(settings.topic, MessageKind::Data, attempts, payload));
        ++attempts;
        if (code == MessageDispatcher::Success) {
            ++posted;
            if (settings.progressAt != 0 && posted == settings.progressAt)
                channel.report(ReportKind::Progress, posted, nowNs());
        } else if (refused++ == 0) {
            firstRefusal = code;
        }
    }
    const std::int64_t end = nowNs();
    // The marker carries the number accepted: 10 attempts with 2 refusals number their messages 0
    // to 9, and the marker says 8. Its own post falls outside the reported interval, as end is
    // already taken.
    const MessageDispatcher::ErrorCode code =
        dispatcher->postMessage(makeMessage(settings.topic, MessageKind::End, posted, payload));
    if (code != MessageDispatcher::Success && refused++ == 0)
        firstRefusal = code;
    channel.report(ReportKind::Posted, posted, end, start);
    channel.report(ReportKind::Failures, refused, nowNs(), firstRefusal);
}

}  // namespace

int runPoster(const PosterSettings& settings, PeerChannel& channel)
{
    Relaygate::init(settings.domain);
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    boost::shared_ptr<TextPayload> payload = makePayload(settings.payloadBytes);

    MessageDispatcher::ErrorCode code = MessageDispatcher::Success;
    // Without a warm-up, code keeps Success, and Ready goes out before the dispatcher has been
    // asked to post anything.
    if (settings.warmUp)
        code = dispatcher->postMessage(makeMessage(settings.topic + ".warmup", MessageKind::Data, 0, payload));
    channel.report(ReportKind::Ready, 0, nowNs(), code);
    if (code != MessageDispatcher::Success)
        return 0;

    if (!settings.waitForGo) {
        postBurst(settings, dispatcher, payload, channel);
        channel.waitForFinish();
        return 0;
    }
    // A burst per go, until the driver says finish.
    while (channel.waitForGo())
        postBurst(settings, dispatcher, payload, channel);
    return 0;
}

}  // namespace bench
}  // namespace relaygate
