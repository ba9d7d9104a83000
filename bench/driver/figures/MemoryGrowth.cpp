// rss: what relaygated, a posting process and a listening process keep of
// --messages messages going through them: VmRSS once the first hundredth
// has gone through, against VmRSS when all have been delivered.

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "BenchRun.h"
#include "MonotonicClock.h"
#include "ProcessStatus.h"
#include "ServiceStatus.h"
#include "figures/Figures.h"
#include "figures/ListenerPeers.h"

namespace relaygate {
namespace bench {

namespace {

const char kTopic[] = "bench.rss";
constexpr double kStartSeconds = 60;
constexpr double kFinishSeconds = 30;
constexpr double kMaxGrowthMiB = 8;
// No post takes this long with a service that is up; it only bounds a hung run.
constexpr double kSecondsPerMessageBound = 0.01;
constexpr double kDrainSeconds = 120;
// A relaygated that keeps what goes through it would take the machine's
// memory before the end; the figure stops once it holds this share of what
// was available at the start.
constexpr double kMemoryShareCap = 0.5;
constexpr std::int64_t kMemoryCheckNs = 1000000000;

struct Reading {
    double rss;
    double peak;
};

// VmRSS is what is resident now, VmHWM the highest it has been so far, so `peak` may date from
// before the first reading.
Reading readMemory(pid_t pid)
{
    return {statusMiB(pid, "VmRSS"), statusMiB(pid, "VmHWM")};
}

// Waits for a report of `kind` from `group`.
bool awaitReport(PeerGroup& group, ReportKind kind, double seconds, PeerReport& report)
{
    // One deadline for the whole wait: reports of other kinds are dropped on the way and do not
    // extend it. On false, `report` may hold one of those.
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    while (group.next(report, deadline)) {
        if (report.kind == kind)
            return true;
    }
    return false;
}

// `span` says what went through between the readings, e.g. "1000000 messages".
FigureResult memoryRow(const std::string& row, const std::string& who, const Reading& before, const Reading& after,
                       std::uint64_t warmUp, const std::string& span)
{
    // A negative rss stands for a failed reading here; subtracting it would turn an error into a
    // believable growth.
    if (before.rss < 0 || after.rss < 0)
        throw std::runtime_error("cannot read the memory of " + who);
    FigureResult result;
    result.figure = "rss";
    result.row = row;
    result.title = "VmRSS growth of " + who + " over " + span;
    result.unit = "MiB";
    result.median = after.rss - before.rss;
    char target[32];
    std::snprintf(target, sizeof target, "<= %g MiB", kMaxGrowthMiB);
    result.target = target;
    // Judged on the difference only: 40 MiB before and 46.5 MiB after is 6.5 and meets the limit
    // of 8, and a process that shrank has a negative growth, which meets it too. The peak goes
    // into the note without being judged.
    result.verdict = verdictOf(*result.median <= kMaxGrowthMiB);
    char note[160];
    std::snprintf(note, sizeof note, "VmRSS %.2f MiB after the first %llu messages, %.2f MiB at the end; peak %.2f MiB",
                  before.rss, static_cast<unsigned long long>(warmUp), after.rss, after.peak);
    result.note = note;
    result.details = {{"rssBeforeMiB", before.rss}, {"rssAfterMiB", after.rss}, {"peakMiB", after.peak},
                      {"warmUpMessages", warmUp}};
    return result;
}

}  // namespace

void runMemoryGrowth(BenchRun& run)
{
    const std::uint64_t messages = run.options.messages;
    // 1000000 messages give a warm-up of 10000; below 100 the division yields 0, and max() raises
    // it to 1 so that there is a message to report progress at.
    const std::uint64_t warmUp = std::max<std::uint64_t>(1, messages / 100);
    PeerGroup listener(run.peerPath);
    // The listener has to be ready before the poster starts, or messages would pass with nobody
    // subscribed. It reports totals after one end marker rather than each message.
    ReadyTally tally = startListeners(run, listener, kTopic, 1, false, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("the listener did not subscribe: " + tally.describe());
    PeerGroup poster(run.peerPath);
    poster.start({"post", "--domain", run.domain.name(), "--topic", kTopic, "--count", std::to_string(messages),
                  "--progress-at", std::to_string(warmUp), "--payload-bytes",
                  std::to_string(run.options.payloadBytes)});
    tally = collectReady(poster, 1, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("the poster could not open its session: " + tally.describe());

    // For 1000000 messages this is 120 + 10000 = 10120 s.
    const double bound = kDrainSeconds + messages * kSecondsPerMessageBound;
    // Taken before go(), so the traffic has not yet used up any of the memory this is a share of.
    const double memoryCap = kMemoryShareCap * availableMemoryMiB();
    poster.go(1);
    PeerReport report;
    if (!awaitReport(poster, ReportKind::Progress, bound, report))
        throw std::runtime_error("the poster did not get through its first " + std::to_string(warmUp) + " messages");
    const Reading serviceBefore = readMemory(run.domain.servicePid());
    const Reading posterBefore = readMemory(poster.pid(0));
    const Reading listenerBefore = readMemory(listener.pid(0));

    // Wait for the poster, looking at relaygated's memory meanwhile.
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(bound * 1e9);
    bool finished = false;
    while (!finished) {
        // Wakes at the deadline or after a second without a report, whichever is earlier. A report
        // of another kind loops straight back, so the memory check below runs only after a wait
        // that brought nothing.
        if (poster.next(report, std::min(deadline, nowNs() + kMemoryCheckNs))) {
            finished = report.kind == ReportKind::Posted;
            continue;
        }
        if (nowNs() >= deadline)
            throw std::runtime_error("the poster did not finish");
        if (statusMiB(run.domain.servicePid(), "VmRSS") > memoryCap)
            break;
    }
    std::string traffic;
    std::string span = std::to_string(messages) + " messages";
    if (finished) {
        // `report` still holds the Posted report that ended the loop: seq is the count, value the
        // start and timeNs the end of posting. It must be read before the next awaitReport
        // overwrites it. 1000000 posts in 50 s come out as 20000 msg/s.
        const std::uint64_t posted = report.seq;
        const double postRate = posted / ((report.timeNs - report.value) / 1e9);
        if (!awaitReport(poster, ReportKind::Failures, kDrainSeconds, report))
            throw std::runtime_error("the poster did not report its refusals");
        const std::uint64_t refused = report.seq;
        if (!awaitReport(listener, ReportKind::Ended, kDrainSeconds, report))
            throw std::runtime_error("the listener never got the end marker");
        const std::uint64_t received = report.seq;
        char text[160];
        // The counts are unsigned: without the comparison, receiving more than was posted would
        // wrap to a huge loss.
        std::snprintf(text, sizeof text, "; %llu posted at %.0f msg/s, %llu refused, %llu lost",
                      static_cast<unsigned long long>(posted), postRate, static_cast<unsigned long long>(refused),
                      static_cast<unsigned long long>(posted > received ? posted - received : 0));
        traffic = text;
    } else {
        char text[160];
        std::snprintf(text, sizeof text,
                      "; STOPPED EARLY: relaygated's VmRSS passed %.0f MiB (%.0f%% of the memory available at the "
                      "start)",
                      memoryCap, kMemoryShareCap * 100);
        traffic = text;
        span = "the messages until it was stopped";
        std::string error;
        const nlohmann::json status = fetchServiceStatus(run.domain.port(), error);
        if (status.is_object() && status.contains("counters") && status["counters"].contains("received"))
            span += " (relaygated had accepted " + status["counters"]["received"].dump() + " posts in all)";
    }
    // Read before finish(), because the memory of a process that has ended can no longer be read.
    const Reading serviceAfter = readMemory(run.domain.servicePid());
    const Reading posterAfter = readMemory(poster.pid(0));
    const Reading listenerAfter = readMemory(listener.pid(0));
    // A poster stopped early is still in the middle of its messages and is given no time to end by
    // itself.
    poster.finish([](const PeerReport&) {}, finished ? kFinishSeconds : 0);
    listener.finish([](const PeerReport&) {}, kFinishSeconds);

    FigureResult service = memoryRow("rss.relaygated", "relaygated", serviceBefore, serviceAfter, warmUp, span);
    service.record = "relaygated RSS over " + std::to_string(messages) + " messages, flat";
    service.note += traffic;
    // Overrides memoryRow's verdict: a run that was cut short did not show the growth over all
    // messages, whatever the difference was.
    if (!finished)
        service.verdict = Verdict::NotMet;
    run.results.push_back(service);
    run.results.push_back(memoryRow("rss.poster", "the posting process", posterBefore, posterAfter, warmUp, span));
    run.results.push_back(
        memoryRow("rss.listener", "the listening process", listenerBefore, listenerAfter, warmUp, span));
}

}  // namespace bench
}  // namespace relaygate
