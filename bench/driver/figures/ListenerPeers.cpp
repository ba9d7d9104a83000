#include "figures/ListenerPeers.h"

#include "BenchRun.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

std::string ReadyTally::describe() const
{
    std::string text = std::to_string(ready) + " ready";
    for (const auto& failure : failures)
        text += ", " + std::to_string(failure.second) + " answered " + std::to_string(failure.first);
    if (silent != 0)
        text += ", " + std::to_string(silent) + " did not answer";
    return text;
}

ReadyTally collectReady(PeerGroup& group, unsigned int count, double seconds)
{
    ReadyTally tally;
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    unsigned int answered = 0;
    PeerReport report;
    while (answered < count && group.next(report, deadline)) {
        if (report.kind != ReportKind::Ready)
            continue;
        ++answered;
        if (report.value == 0)
            ++tally.ready;
        else
            ++tally.failures[report.value];
    }
    tally.silent = count - answered;
    return tally;
}

ReadyTally startListeners(BenchRun& run, PeerGroup& group, const std::string& topic, unsigned int count,
                          bool reportEach, double seconds)
{
    std::vector<std::string> args = {"listen", "--domain", run.domain.name(), "--topic", topic};
    if (reportEach)
        args.push_back("--each");
    for (unsigned int i = 0; i < count; ++i)
        group.start(args);
    return collectReady(group, count, seconds);
}

}  // namespace bench
}  // namespace relaygate
