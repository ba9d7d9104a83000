#include "FigureResult.h"

#include <cstdio>

namespace relaygate {
namespace bench {

namespace {

const char* verdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Met:
        return "met";
    case Verdict::NotMet:
        return "NOT MET";
    case Verdict::Reference:
        return "reference";
    case Verdict::Failed:
        return "FAILED";
    }
    return "?";
}

std::string formatValue(const std::optional<double>& value, const std::string& unit)
{
    if (!value)
        return "-";
    char text[64];
    if (unit == "us")
        std::snprintf(text, sizeof text, *value < 10 ? "%.2f us" : "%.1f us", *value);
    else if (unit == "MiB")
        std::snprintf(text, sizeof text, "%.2f MiB", *value);
    else if (unit == "msg/s")
        std::snprintf(text, sizeof text, "%.0f msg/s", *value);
    else
        std::snprintf(text, sizeof text, "%.0f %s", *value, unit.c_str());
    return text;
}

std::string formatRatio(const std::optional<double>& ratio)
{
    if (!ratio)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, *ratio < 0.1 ? "%.3fx" : "%.2fx", *ratio);
    return text;
}

nlohmann::json optionalNumber(const std::optional<double>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

void printFigureRows(const std::vector<FigureResult>& results, std::size_t from)
{
    for (std::size_t i = from; i < results.size(); ++i) {
        const FigureResult& r = results[i];
        std::printf("  %s: median %s, p99 %s, baseline %s, ratio %s (target %s: %s)%s%s\n", r.row.c_str(),
                    formatValue(r.median, r.unit).c_str(), formatValue(r.p99, r.unit).c_str(),
                    formatValue(r.baseline, r.unit).c_str(), formatRatio(r.ratio).c_str(),
                    r.target.empty() ? "-" : r.target.c_str(), verdictText(r.verdict), r.note.empty() ? "" : "; ",
                    r.note.c_str());
    }
    std::fflush(stdout);
}

void printResultTable(const std::vector<FigureResult>& results)
{
    const char* format = "%-22s %-13s %-13s %-13s %-8s %-22s %s\n";
    std::printf("\n");
    std::printf(format, "figure", "median", "p99", "baseline", "ratio", "target", "result");
    for (const FigureResult& r : results) {
        std::printf(format, r.row.c_str(), formatValue(r.median, r.unit).c_str(), formatValue(r.p99, r.unit).c_str(),
                    formatValue(r.baseline, r.unit).c_str(), formatRatio(r.ratio).c_str(), r.target.c_str(),
                    verdictText(r.verdict));
    }
    std::printf("\n");
    for (const FigureResult& r : results) {
        std::printf("%s: %s", r.row.c_str(), r.title.c_str());
        if (!r.note.empty())
            std::printf("; %s", r.note.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

nlohmann::json resultsAsJson(const std::vector<FigureResult>& results, const nlohmann::json& run)
{
    nlohmann::json figures = nlohmann::json::array();
    for (const FigureResult& r : results) {
        figures.push_back({{"figure", r.figure},
                           {"row", r.row},
                           {"title", r.title},
                           {"unit", r.unit},
                           {"median", optionalNumber(r.median)},
                           {"p99", optionalNumber(r.p99)},
                           {"baseline", optionalNumber(r.baseline)},
                           {"ratio", optionalNumber(r.ratio)},
                           {"target", r.target},
                           {"verdict", verdictText(r.verdict)},
                           {"note", r.note},
                           {"details", r.details}});
    }
    return {{"run", run}, {"figures", figures}};
}

}  // namespace bench
}  // namespace relaygate
