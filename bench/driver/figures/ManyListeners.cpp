// listeners: --listeners processes subscribe to one topic at once (two
// connections each: the calls' and the receiver's held poll).  How many does
// relaygated with its default settings serve, and what does a post of this
// process cost with all of them connected, against the same post with none?

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/MessageDispatcher.h>

#include "BenchMessage.h"
#include "BenchRun.h"
#include "MonotonicClock.h"
#include "ProcessStatus.h"
#include "ServiceStatus.h"
#include "figures/Figures.h"
#include "figures/ListenerPeers.h"
#include "figures/PostTiming.h"

namespace relaygate {
namespace bench {

namespace {

// The two topics keep delivery out of the timing: the crowd subscribes to the first, while the
// timed posts go to the second, which this code gives no listener. A difference between the two
// timings then comes from the connected crowd, not from handing the posts out.
const char kCrowdTopic[] = "bench.many";
const char kQuietTopic[] = "bench.quiet";
constexpr double kMaxP99Ratio = 1.5;
// Starting a thousand processes that each open a session takes a while on
// a busy machine; a refused one answers at once.
constexpr double kStartSecondsBase = 60;
// Added to the base for each process, so 1000 listeners get 60 + 0.1 * 1000 = 160 s to answer.
constexpr double kStartSecondsPerListener = 0.1;
constexpr double kFinishSeconds = 120;

struct CrowdMemory {
    double pss = 0;       // the crowd's share of memory, shared pages split among their users
    double privateMiB = 0;
    // Processes the sums cover; one whose Pss could not be read is left out, so this can be below
    // the crowd's size.
    unsigned int read = 0;
};

// What the listening processes take, while they run.
CrowdMemory crowdMemory(const PeerGroup& crowd)
{
    CrowdMemory memory;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        const double pss = smapsRollupMiB(crowd.pid(i), "Pss");
        if (pss < 0)
            continue;   // ended already (its subscription failed)
        // Pss divides each shared page by the number of processes mapping it, so the shares can be
        // added: 30 MiB mapped by three listeners counts as 10 MiB in each and 30 MiB in the sum,
        // where adding Rss would give 90.
        memory.pss += pss;
        memory.privateMiB +=
            smapsRollupMiB(crowd.pid(i), "Private_Clean") + smapsRollupMiB(crowd.pid(i), "Private_Dirty");
        ++memory.read;
    }
    return memory;
}

// Each round posts a warm-up whose times are dropped, then options.samples timed posts into one
// pool, so median and p99 are taken over all rounds together. Refused posts add no sample; the
// caller has to look at posts.refused().
LatencySamples timeQuietPosts(BenchRun& run, PostTiming& posts)
{
    LatencySamples samples;
    for (unsigned int round = 0; round < run.options.rounds; ++round) {
        posts.post(run.warmUpCalls(), nullptr);
        posts.post(run.options.samples, &samples);
    }
    return samples;
}

// Posts one message to the crowd and counts the listeners it reaches.
unsigned int broadcast(BenchRun& run, PeerGroup& crowd, unsigned int expected, double seconds, int& code)
{
    const std::uint64_t seq = 1;
    code = MessageDispatcher::getInstance()->postMessage(
        makeMessage(kCrowdTopic, MessageKind::Data, seq, makePayload(run.options.payloadBytes)));
    if (code != MessageDispatcher::Success)
        return 0;
    std::vector<bool> reached(crowd.size());
    unsigned int delivered = 0;
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    PeerReport report;
    while (delivered < expected && crowd.next(report, deadline)) {
        // Counts a peer once, and only for this message: other reports are read and dropped, the
        // bound guards the index into `reached`, and a second report from the same peer changes
        // nothing. The loop stops early once `expected` peers have reported.
        if (report.kind == ReportKind::Received && report.seq == seq && report.peer < reached.size() &&
            !reached[report.peer]) {
            reached[report.peer] = true;
            ++delivered;
        }
    }
    return delivered;
}

}  // namespace

// The order carries the comparison: quiet posts are timed before a listener is started, then again
// while the crowd is connected, and only then is the crowd told to finish. Memory and service
// status are read in between, while the listening processes are still there.
void runManyListeners(BenchRun& run)
{
    const unsigned int listeners = run.options.listeners;
    // Shared by both timings, so posts.refused() at the end covers the posts made alone and those
    // made with the crowd, warm-ups included.
    PostTiming posts(kQuietTopic, run.options.payloadBytes);
    const LatencySamples alone = timeQuietPosts(run, posts);

    PeerGroup crowd(run.peerPath);
    const std::int64_t started = nowNs();
    ReadyTally tally = startListeners(run, crowd, kCrowdTopic, listeners, true,
                                      kStartSecondsBase + kStartSecondsPerListener * listeners);
    const double startSeconds = (nowNs() - started) / 1e9;

    int broadcastCode = 0;
    const unsigned int delivered =
        broadcast(run, crowd, tally.ready, run.options.deliveryWaitSeconds, broadcastCode);
    const CrowdMemory memory = crowdMemory(crowd);
    std::string statusError;
    const nlohmann::json status = fetchServiceStatus(run.domain.port(), statusError);
    const LatencySamples crowded = timeQuietPosts(run, posts);
    unsigned int removedBadly = 0;
    const unsigned int badExits = crowd.finish(
        [&](const PeerReport& report) {
            if (report.kind == ReportKind::Removed && report.value != 0)
                ++removedBadly;
        },
        kFinishSeconds);
    if (alone.empty() || crowded.empty())
        throw std::runtime_error("no post of this process was accepted");

    const std::string limit = openFileLimit(run.domain.servicePid());
    FigureResult served;
    served.figure = "listeners";
    served.row = "listeners.served";
    served.title = std::to_string(listeners) + " listening processes started at once, served (got a post) with "
                   "relaygated's default settings (baseline column: processes started)";
    served.unit = "listeners";
    served.median = delivered;
    served.baseline = listeners;
    served.ratio = static_cast<double>(delivered) / listeners;
    served.target = "all served";
    // The count of listeners is compared as well as the delivery, because broadcast() stops at the
    // peers that answered ready: with 998 of 1000 ready, a complete delivery still gives 998 and a
    // ratio of 0.998, which is not met.
    served.verdict = verdictOf(delivered == listeners && tally.allReady() && broadcastCode == 0);
    char note[640];
    // The temporary strings behind the c_str() arguments live until the whole call has ended, so
    // the pointers stay valid. The buffer size bounds the text: a long list of failure codes from
    // describe() is cut off, not overrun.
    std::snprintf(note, sizeof note,
                  "registerSubscriber: %s (in %.1f s); the post reached %u within %g s%s; %u removeSubscriber "
                  "calls failed, %u processes ended badly; relaygated's open-file limit %s; the %u running "
                  "listeners took %.0f MiB (Pss; %.0f MiB private)",
                  tally.describe().c_str(), startSeconds, delivered, run.options.deliveryWaitSeconds,
                  broadcastCode != 0 ? (", and was refused with code " + std::to_string(broadcastCode)).c_str() : "",
                  removedBadly, badExits, limit.empty() ? "unknown" : limit.c_str(), memory.read, memory.pss,
                  memory.privateMiB);
    served.note = note;
    if (status.is_null())
        served.note += "; /status: " + statusError;
    else if (status.contains("sessions") && status["sessions"].contains("count"))
        served.note += "; /status: " + status["sessions"]["count"].dump() + " sessions";
    nlohmann::json failures = nlohmann::json::object();
    for (const auto& failure : tally.failures)
        failures[std::to_string(failure.first)] = failure.second;
    served.details = {{"started", listeners},
                      {"subscribed", tally.ready},
                      {"subscribeFailures", failures},
                      {"silent", tally.silent},
                      {"delivered", delivered},
                      {"broadcastCode", broadcastCode},
                      {"removeFailures", removedBadly},
                      {"badExits", badExits},
                      {"serviceOpenFileLimit", limit},
                      {"crowdPssMiB", memory.pss},
                      {"crowdPrivateMiB", memory.privateMiB},
                      {"startSeconds", startSeconds},
                      {"status", status}};
    run.results.push_back(served);

    FigureResult p99;
    p99.figure = "listeners";
    p99.row = "listeners.post-p99";
    p99.title = "a post of this process with the " + std::to_string(tally.ready) +
                " subscribed listeners connected: p99 against the p99 with none (baseline column)";
    p99.unit = "us";
    p99.median = crowded.medianUs();
    p99.p99 = crowded.p99Us();
    p99.baseline = alone.p99Us();
    // With 200 us alone and 290 us in the crowd this is 1.45, within the limit of 1.5; 320 us
    // would give 1.6 and miss it. The median column shows the crowded median, but the ratio
    // compares the two p99 values.
    p99.ratio = *p99.p99 / *p99.baseline;
    char target[32];
    std::snprintf(target, sizeof target, "p99 <= %gx", kMaxP99Ratio);
    p99.target = target;
    p99.verdict = verdictOf(*p99.ratio <= kMaxP99Ratio && posts.refused() == 0);
    char aloneNote[128];
    std::snprintf(aloneNote, sizeof aloneNote, "with none: median %.1f us, p99 %.1f us; %llu posts refused",
                  alone.medianUs(), alone.p99Us(), static_cast<unsigned long long>(posts.refused()));
    p99.note = aloneNote;
    p99.details = {{"aloneMedian", alone.medianUs()}, {"aloneP99", alone.p99Us()}, {"refused", posts.refused()}};
    run.results.push_back(p99);
}

}  // namespace bench
}  // namespace relaygate
