#ifndef RELAYGATE_BENCH_FIGURE_RESULT_H
#define RELAYGATE_BENCH_FIGURE_RESULT_H

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace relaygate {
namespace bench {

enum class Verdict { Met, NotMet, Reference, Failed };

// One row of the results: a figure, or one part of a figure with several.
struct FigureResult {
    std::string figure;   // the name that selects it (--only)
    std::string row;      // the row's own name, e.g. "rss.relaygated"
    std::string title;    // what was measured, in words
    std::string unit;     // of median, p99 and baseline: "us", "msg/s", "MiB", "listeners"
    std::optional<double> median;
    std::optional<double> p99;
    std::optional<double> baseline;
    std::optional<double> ratio;   // median (or what the target judges) over baseline; of paired rows the
                                   // median of the rounds' ratios
    std::optional<double> ratioLow;    // paired rows: the lowest and highest round's ratio
    std::optional<double> ratioHigh;
    std::optional<double> heldRatio;   // paired rows: the same with idle CPUs kept polling (judged by nothing)
    std::optional<double> heldLow;
    std::optional<double> heldHigh;
    std::string target;
    std::string record;   // a target of record: the figure in words, listed apart at the end
    Verdict verdict = Verdict::Failed;
    std::string note;     // what else the reader needs: failures, counts, limits
    nlohmann::json details = nlohmann::json::object();
};

// The verdict of a figure judged by `met`.
inline Verdict verdictOf(bool met) { return met ? Verdict::Met : Verdict::NotMet; }

// Each row's figures on one line, as a figure finishes.
void printFigureRows(const std::vector<FigureResult>& results, std::size_t from);

// The table printed at the end, with the notes below it.
void printResultTable(const std::vector<FigureResult>& results);

// The results and a description of the run, as one JSON document.
nlohmann::json resultsAsJson(const std::vector<FigureResult>& results, const nlohmann::json& run);

}  // namespace bench
}  // namespace relaygate

#endif
