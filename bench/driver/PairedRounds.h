#ifndef RELAYGATE_BENCH_PAIRED_ROUNDS_H
#define RELAYGATE_BENCH_PAIRED_ROUNDS_H

// Figures judged against a reference measured in the same round: every
// round measures the figure and its reference (bare HTTP, MQTT) one after
// the other, for at least --round-seconds each, and its ratio is the
// round's.  A row gives the median of the rounds' ratios and their range,
// judged with idle CPUs left as they are; when /dev/cpu_dma_latency can be
// held, every round is measured a second time with idle CPUs kept polling,
// and those ratios are a second column, judged by nothing.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FigureResult.h"

namespace relaygate {
namespace bench {

struct BenchRun;

enum class Goal { AtMost, AtLeast, None };

// One row of a paired figure.
struct PairedRow {
    std::string row;         // e.g. "deliver.64k"
    std::string title;
    std::string unit;        // of the figure and the reference: "us", "posts/s", "us/msg"
    std::string reference;   // what the reference is, in words
    Goal goal = Goal::None;
    double bound = 0;        // of the median ratio, when there is a goal
    std::string record;      // when the target is one of record: the figure in words
};

// One round's value of a row and of its reference.
struct RoundPair {
    double measured = 0;
    double reference = 0;
};

// What a round function is told.
struct RoundContext {
    unsigned int round = 0;
    bool held = false;            // idle CPUs are kept polling during this call
    bool referenceFirst = false;  // measure the reference before the figure (alternates, so drift cancels)
    std::int64_t sideNs = 0;      // at least this long for each side

    // A side's end, from now.
    std::int64_t sideEnd() const;
};

// Measures one round of every row (as many pairs as rows, in their order).
// Throws to fail the figure.
using RoundFunction = std::function<std::vector<RoundPair>(const RoundContext&)>;

// Runs --rounds rounds (each once left alone and, when it can be held,
// once held) and returns a row per PairedRow, not yet in run.results.
std::vector<FigureResult> runPairedRounds(BenchRun& run, const std::string& figure,
                                          const std::vector<PairedRow>& rows, const RoundFunction& oneRound);

// Calls `step` until `endNs` has passed and it was called at least
// `minCalls` times; the calls before `warmUpCalls` are not counted (the
// step is told whether it counts).
void timeBoxed(std::int64_t endNs, unsigned int warmUpCalls, unsigned int minCalls,
               const std::function<void(bool counted)>& step);

// The median of some values (0 when there are none).
double medianOf(std::vector<double> values);

}  // namespace bench
}  // namespace relaygate

#endif
