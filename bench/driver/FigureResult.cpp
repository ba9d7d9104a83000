/*
 * Renders finished rows in three forms: lines printed as each figure ends, the closing table with
 * its notes and targets of record, and a JSON document. The two printed forms share the helpers
 * for values and ratios, which round and put a dash for a missing number. The JSON takes the
 * numbers unrounded and puts null instead. Verdicts and ratios arrive already computed and are
 * only shown here.
 */
#include "FigureResult.h"

#include <cstdio>
#include <sstream>

namespace relaygate {
namespace bench {

namespace {

// These words go into the JSON as well as the printed output, so changing one changes the
// document's "verdict" values. The switch has no default, which lets a compiler warn when a new
// Verdict has no text.
const char* verdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Met:
        return "met";
    case Verdict::NotMet:
        return "NOT MET";
    case Verdict::Reference:
        return "context";
    case Verdict::Failed:
        return "FAILED";
    }
    return "?";
}

// The unit decides the digits: times get two decimals below 10 and one from there up, MiB gets
// two, other units none. So 9.5 us prints as "9.50 us", 12.34 us as "12.3 us" and 51234.6 msg/s as
// "51235 msg/s". A new unit that needs decimals needs its own branch.
std::string formatValue(const std::optional<double>& value, const std::string& unit)
{
    if (!value)
        return "-";
    char text[64];
    if (unit == "us" || unit == "us/msg")
        std::snprintf(text, sizeof text, *value < 10 ? "%.2f %s" : "%.1f %s", *value, unit.c_str());
    else if (unit == "MiB")
        std::snprintf(text, sizeof text, "%.2f MiB", *value);
    else
        std::snprintf(text, sizeof text, "%.0f %s", *value, unit.c_str());
    return text;
}

// Small ratios get a third decimal: 0.0456 prints as "0.046", where two decimals would leave only
// "0.05".
std::string formatOne(double ratio)
{
    char text[32];
    std::snprintf(text, sizeof text, ratio < 0.1 ? "%.3f" : "%.2f", ratio);
    return text;
}

// "2.31x [2.10-2.90]": the median of the rounds' ratios and their range.
std::string formatRatio(const std::optional<double>& ratio, const std::optional<double>& low = std::nullopt,
                        const std::optional<double>& high = std::nullopt)
{
    if (!ratio)
        return "-";
    std::string text = formatOne(*ratio) + "x";
    // The range appears only when both ends are known; a ratio with one end prints alone.
    if (low && high)
        text += " [" + formatOne(*low) + "-" + formatOne(*high) + "]";
    return text;
}

// An explicit null instead of a key left out, so the figure objects all have the same keys.
nlohmann::json optionalNumber(const std::optional<double>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

void printFigureRows(const std::vector<FigureResult>& results, std::size_t from)
{
    // Streams rather than printf: every field is a std::string, and a
    // format string cannot get out of step with them.
    std::fflush(stdout);
    // `from` is the number of rows there were before the figure ran, so only its own rows are
    // printed; when it added none, the loop does nothing.
    for (std::size_t i = from; i < results.size(); ++i) {
        const FigureResult& r = results[i];
        std::ostringstream line;
        line << "  " << r.row << ": " << formatValue(r.median, r.unit) << ", reference "
             << formatValue(r.baseline, r.unit) << ", ratio " << formatRatio(r.ratio, r.ratioLow, r.ratioHigh)
             << " (target " << (r.target.empty() ? std::string("-") : r.target) << ": " << verdictText(r.verdict)
             << ")";
        if (r.heldRatio)
            line << "; idle CPUs held: " << formatRatio(r.heldRatio, r.heldLow, r.heldHigh);
        if (r.p99)
            line << "; p99 " << formatValue(r.p99, r.unit);
        if (!r.note.empty())
            line << "; " << r.note;
        line << "\n";
        // The line is passed as data and not as a format, so a percent sign in a note prints as it
        // is.
        std::fputs(line.str().c_str(), stdout);
    }
    std::fflush(stdout);
}

void printResultTable(const std::vector<FigureResult>& results)
{
    // Heading and rows share this format, which keeps the columns in line. The widths are
    // minimums: a longer cell is not cut but pushes the rest of its line to the right.
    const char* format = "%-20s %-15s %-15s %-22s %-19s %-8s %s\n";
    std::printf("\nRatios are medians of per-round ratios [lowest-highest round], judged with idle CPUs left as "
                "they are;\nthe last column is the same with idle CPUs kept polling (/dev/cpu_dma_latency held), "
                "judged by nothing.\n\n");
    std::printf(format, "row", "figure", "reference", "ratio [range]", "target", "result", "held: ratio [range]");
    for (const FigureResult& r : results) {
        // The strings behind these c_str() calls are temporaries that live until printf returns;
        // pulling a pointer out into a variable before the call would leave it dangling.
        std::printf(format, r.row.c_str(), formatValue(r.median, r.unit).c_str(),
                    formatValue(r.baseline, r.unit).c_str(), formatRatio(r.ratio, r.ratioLow, r.ratioHigh).c_str(),
                    r.target.c_str(), verdictText(r.verdict),
                    r.heldRatio ? formatRatio(r.heldRatio, r.heldLow, r.heldHigh).c_str() : "-");
    }
    std::printf("\n");
    // Titles and notes can be of any length, so they stand below the table, tied to it by the row
    // name.
    for (const FigureResult& r : results) {
        std::printf("%s: %s", r.row.c_str(), r.title.c_str());
        if (!r.note.empty())
            std::printf("; %s", r.note.c_str());
        std::printf("\n");
    }
    bool any = false;
    for (const FigureResult& r : results) {
        if (r.record.empty())
            continue;
        // The heading waits for the first row with a record, so a run without such rows prints no
        // empty section.
        if (!any)
            std::printf("\nTargets of record (no hold, medians of per-round ratios):\n");
        any = true;
        // A row without a reference (the memory one) shows its own figure.
        const std::string figure =
            r.ratio ? formatRatio(r.ratio, r.ratioLow, r.ratioHigh) : formatValue(r.median, r.unit);
        std::printf("  %-44s %-22s %-10s %s\n", r.record.c_str(), figure.c_str(), r.target.c_str(),
                    verdictText(r.verdict));
    }
    std::fflush(stdout);
}

nlohmann::json resultsAsJson(const std::vector<FigureResult>& results, const nlohmann::json& run)
{
    // Made an array from the start, so that a run without rows gives [] and not null.
    nlohmann::json figures = nlohmann::json::array();
    for (const FigureResult& r : results) {
        // The keys are what readers of the document depend on, and they differ from the fields in
        // places: heldLow and heldHigh go out as heldRatioLow and heldRatioHigh.
        figures.push_back({{"figure", r.figure},
                           {"row", r.row},
                           {"title", r.title},
                           {"unit", r.unit},
                           {"median", optionalNumber(r.median)},
                           {"p99", optionalNumber(r.p99)},
                           {"baseline", optionalNumber(r.baseline)},
                           {"ratio", optionalNumber(r.ratio)},
                           {"ratioLow", optionalNumber(r.ratioLow)},
                           {"ratioHigh", optionalNumber(r.ratioHigh)},
                           {"heldRatio", optionalNumber(r.heldRatio)},
                           {"heldRatioLow", optionalNumber(r.heldLow)},
                           {"heldRatioHigh", optionalNumber(r.heldHigh)},
                           {"target", r.target},
                           {"record", r.record},
                           {"verdict", verdictText(r.verdict)},
                           {"note", r.note},
                           {"details", r.details}});
    }
    return {{"run", run}, {"figures", figures}};
}

}  // namespace bench
}  // namespace relaygate
