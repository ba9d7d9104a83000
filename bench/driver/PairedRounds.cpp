/*
 * Calls a round function repeatedly and condenses the value pairs it returns into one judged
 * result per row. Each pass appends a measured value, a reference value and their ratio to a set
 * of columns, one set for loose passes and one for held passes. When the rounds are over, the
 * loose columns give the medians, the range and the verdict, while the held ones are only reported
 * beside them. The deadline and median helpers are also open to the round functions themselves.
 */
#include "PairedRounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "BenchRun.h"
#include "CpuIdleHold.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

namespace {

// The samples of one row in one kind of pass. The three vectors grow together, so entry k of each
// belongs to round k.
struct Column {
    std::vector<double> measured;
    std::vector<double> reference;
    std::vector<double> ratios;
};

std::string targetText(const PairedRow& row)
{
    if (row.goal == Goal::None)
        return "(context)";
    char text[32];
    std::snprintf(text, sizeof text, "%s %gx", row.goal == Goal::AtMost ? "<=" : ">=", row.bound);
    return text;
}

}  // namespace

std::int64_t RoundContext::sideEnd() const
{
    // The clock is read at each call, so ask once at the start of each side; one value used for
    // both would leave the second side no time.
    return nowNs() + sideNs;
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    // The vector is a copy, so sorting leaves the caller's round order intact for the details. {3,
    // 1, 2} gives 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void timeBoxed(std::int64_t endNs, unsigned int warmUpCalls, unsigned int minCalls,
               const std::function<void(bool counted)>& step)
{
    for (unsigned int call = 0; call < warmUpCalls; ++call)
        step(false);
    // The deadline is looked at only between calls, so a long step can overrun it. Warm-up time
    // counts against it too: if it has already passed here, exactly minCalls counted calls are
    // made.
    for (unsigned int counted = 0; counted < minCalls || nowNs() < endNs; ++counted)
        step(true);
}

std::vector<FigureResult> runPairedRounds(BenchRun& run, const std::string& figure,
                                          const std::vector<PairedRow>& rows, const RoundFunction& oneRound)
{
    std::vector<Column> loose(rows.size());
    std::vector<Column> held(rows.size());
    const std::int64_t sideNs = static_cast<std::int64_t>(run.options.roundSeconds * 1e9);
    for (unsigned int round = 0; round < run.options.rounds; ++round) {
        // The held pass goes first in every other round, so that what
        // drifts during a round weighs on both alike.
        std::vector<bool> passes = {false};
        // Round 0 runs loose then held, round 1 held then loose.
        if (run.holdAvailable)
            passes.insert(round % 2 == 0 ? passes.end() : passes.begin(), true);
        for (bool holding : passes) {
            // Scoped to a single pass, so the hold is destroyed before the next pass starts.
            std::unique_ptr<CpuIdleHold> hold;
            if (holding) {
                hold.reset(new CpuIdleHold);
                if (!hold->held())
                    throw std::runtime_error(hold->error());
            }
            RoundContext context;
            context.round = round;
            context.held = holding;
            context.referenceFirst = round % 2 == 1;
            context.sideNs = sideNs;
            const std::vector<RoundPair> pairs = oneRound(context);
            // Checked before pairs is indexed by row below. A wrong count is a mistake in the
            // round function, hence logic_error.
            if (pairs.size() != rows.size())
                throw std::logic_error("a round gave " + std::to_string(pairs.size()) + " values for " +
                                       std::to_string(rows.size()) + " rows");
            std::vector<Column>& columns = holding ? held : loose;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                // Written as a negated comparison so that NaN is refused along with zero and
                // negative values; it also keeps the division below from dividing by zero.
                if (!(pairs[i].measured > 0) || !(pairs[i].reference > 0))
                    throw std::runtime_error(rows[i].row + ": round " + std::to_string(round) +
                                             " measured nothing");
                columns[i].measured.push_back(pairs[i].measured);
                columns[i].reference.push_back(pairs[i].reference);
                columns[i].ratios.push_back(pairs[i].measured / pairs[i].reference);
            }
        }
    }

    std::vector<FigureResult> results;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PairedRow& spec = rows[i];
        const Column& column = loose[i];
        FigureResult row;
        row.figure = figure;
        row.row = spec.row;
        row.title = spec.title + " (reference: " + spec.reference + ")";
        row.unit = spec.unit;
        row.median = medianOf(column.measured);
        row.baseline = medianOf(column.reference);
        // The median of the rounds' ratios, not the ratio of the two medians. Measured {10, 20,
        // 30} against {10, 10, 30} gives ratios {1, 2, 1} and so 1, where the medians alone would
        // give 20 / 10 = 2.
        row.ratio = medianOf(column.ratios);
        row.ratioLow = *std::min_element(column.ratios.begin(), column.ratios.end());
        row.ratioHigh = *std::max_element(column.ratios.begin(), column.ratios.end());
        row.target = targetText(spec);
        row.record = spec.record;
        // A ratio exactly on the bound meets either goal.
        if (spec.goal == Goal::None)
            row.verdict = Verdict::Reference;
        else
            row.verdict = verdictOf(spec.goal == Goal::AtMost ? *row.ratio <= spec.bound : *row.ratio >= spec.bound);
        row.details = {{"rounds", column.ratios.size()},
                       {"roundSeconds", run.options.roundSeconds},
                       {"measured", column.measured},
                       {"reference", column.reference},
                       {"ratios", column.ratios}};
        // These columns stay empty when no held pass ran, and the held fields then keep their
        // defaults.
        if (!held[i].ratios.empty()) {
            row.heldRatio = medianOf(held[i].ratios);
            row.heldLow = *std::min_element(held[i].ratios.begin(), held[i].ratios.end());
            row.heldHigh = *std::max_element(held[i].ratios.begin(), held[i].ratios.end());
            row.details["held"] = {{"measured", held[i].measured},
                                   {"reference", held[i].reference},
                                   {"ratios", held[i].ratios}};
        }
        results.push_back(row);
    }
    return results;
}

}  // namespace bench
}  // namespace relaygate
