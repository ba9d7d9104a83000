/*
 * Starts the peer processes that listen and post, for relaygated or for MQTT, and adds up what
 * they report. Each start function builds a command line, launches its processes and waits in
 * collectReady for their answers. Once both groups are ready, runBurst releases the posters and
 * gathers their totals first, then the listeners'. A failed start is left for the caller to judge
 * from the tally, while a poster that does not finish its burst throws.
 */
#include "figures/ListenerPeers.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "BenchRun.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

// Gives, for instance, "97 ready, 2 answered 5, 1 did not answer"; failures maps an answer code to
// the number of peers that gave it.
std::string ReadyTally::describe() const
{
    std::string text = std::to_string(ready) + " ready";
    for (const auto& failure : failures)
        text += ", " + std::to_string(failure.second) + " answered " + std::to_string(failure.first);
    if (silent != 0)
        text += ", " + std::to_string(silent) + " did not answer";
    return text;
}

// One deadline covers the whole group. The tally adds up to count: if 97 of 100 peers answer 0,
// two answer 5 and one stays quiet, ready is 97, failures holds 2 under code 5 and silent is 1.
ReadyTally collectReady(PeerGroup& group, unsigned int count, double seconds)
{
    ReadyTally tally;
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    unsigned int answered = 0;
    PeerReport report;
    while (answered < count && group.next(report, deadline)) {
        // Reports of other kinds that arrive during the wait are dropped.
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
                          bool reportEach, double seconds, unsigned int ends)
{
    std::vector<std::string> args = {"listen", "--domain", run.domain.name(), "--topic", topic, "--ends",
                                     std::to_string(ends)};
    if (reportEach)
        args.push_back("--each");
    for (unsigned int i = 0; i < count; ++i)
        group.start(args);
    return collectReady(group, count, seconds);
}

ReadyTally startMqttSubscribers(PeerGroup& group, unsigned short port, const std::string& topic, unsigned int count,
                                bool reportEach, double seconds, unsigned int ends)
{
    std::vector<std::string> args = {"mqtt-listen", "--port", std::to_string(port), "--topic", topic, "--ends",
                                     std::to_string(ends)};
    if (reportEach)
        args.push_back("--each");
    for (unsigned int i = 0; i < count; ++i)
        group.start(args);
    return collectReady(group, count, seconds);
}

ReadyTally startPoster(BenchRun& run, PeerGroup& group, const std::string& topic, const BurstSettings& burst,
                       unsigned short mqttPort, double seconds)
{
    char length[32];
    std::snprintf(length, sizeof length, "%.3f", burst.seconds);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3f", burst.rate);
    std::vector<std::string> args;
    // The port picks the road: 0 posts through relaygated's domain, any other value to the MQTT
    // broker on that port.
    if (mqttPort != 0)
        args = {"mqtt-post", "--port", std::to_string(mqttPort)};
    else
        args = {"post", "--domain", run.domain.name()};
    const std::vector<std::string> common = {"--topic", topic, "--seconds", length, "--rate", rate,
                                             "--payload-bytes", std::to_string(burst.payloadBytes)};
    args.insert(args.end(), common.begin(), common.end());
    group.start(args);
    return collectReady(group, 1, seconds);
}

// Both groups must be ready before the call. The fields of a report depend on its kind: seq holds
// a count in all three kinds read here, while value is a start time in Posted and goes unused in
// the others.
BurstTotals runBurst(PeerGroup& posters, PeerGroup& listeners, double seconds)
{
    BurstTotals totals;
    posters.go(static_cast<unsigned int>(posters.size()));
    std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    std::size_t posted = 0;
    std::size_t counted = 0;
    totals.start = 0;
    PeerReport report;
    // Each poster owes two reports, Posted and Failures, and either may come first; waiting for
    // both makes the refused total complete.
    while ((posted < posters.size() || counted < posters.size()) && posters.next(report, deadline)) {
        if (report.kind == ReportKind::Posted) {
            ++posted;
            totals.posted += report.seq;
            // 0 marks a start not yet set; after that the earliest wins, so 500 followed by 480
            // gives 480.
            totals.start = totals.start == 0 ? report.value : std::min(totals.start, report.value);
            totals.end = std::max(totals.end, report.timeNs);
        } else if (report.kind == ReportKind::Failures) {
            ++counted;
            totals.refused += report.seq;
        }
    }
    if (posted < posters.size() || counted < posters.size())
        throw std::runtime_error("a poster did not finish its burst");
    // The listeners get the full time afresh, counted from the moment the posters' reports are in.
    deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    std::size_t ended = 0;
    while (ended < listeners.size() && listeners.next(report, deadline)) {
        if (report.kind != ReportKind::Ended)
            continue;
        ++ended;
        // Summed over the listeners, so one post heard by four of them counts as four.
        totals.received += report.seq;
        totals.end = std::max(totals.end, report.timeNs);
    }
    // A listener that does not end in time is counted here instead of raising an error, and its
    // messages are absent from received.
    totals.unended = static_cast<unsigned int>(listeners.size() - ended);
    return totals;
}

}  // namespace bench
}  // namespace relaygate
