// relaygate_bench: the benchmark of record.  It runs relaygated of this
// build in a private domain and measures each figure over several rounds,
// each round with its reference (a bare HTTP/1.1 round trip of the same
// bytes, or the same road over MQTT and a local mosquitto); it prints the
// median and range of the per-round ratios, judged with idle CPUs left as
// they are, and beside them the same measured with idle CPUs kept polling;
// then a table with each target and whether it is met.  scripts/bench
// builds and runs it.
//
// Exit status: 0 when every figure asked for was measured (met or not), 1
// when one could not be, 2 on a bad command line.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <sys/utsname.h>
#include <unistd.h>

#include <relaygate/Relaygate.h>

#include "BenchDomain.h"
#include "BenchRun.h"
#include "CpuIdleHold.h"
#include "DriverOptions.h"
#include "FigureResult.h"
#include "HttpBaseline.h"
#include "MonotonicClock.h"
#include "ProcessStatus.h"
#include "Profiler.h"
#include "SendMessageCapture.h"
#include "figures/Figures.h"
#include "figures/PostTiming.h"

using namespace relaygate::bench;

namespace {

const char kCaptureTopic[] = "bench.quiet";

std::string utcNow()
{
    std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

// What else a reader of the figures needs: the machine, how busy it was, the
// options and the baseline's bytes.
nlohmann::json describeRun(const DriverOptions& options, const BenchDomain& domain, const HttpBaseline& baseline,
                           const std::string& cpuIdle, const std::string& loadBefore, double seconds)
{
    utsname system{};
    ::uname(&system);
    nlohmann::json only = nlohmann::json::array();
    for (const std::string& name : options.only)
        only.push_back(name);
    return {{"date", utcNow()},
            {"host", system.nodename},
            {"kernel", std::string(system.sysname) + " " + system.release},
            {"cpus", std::thread::hardware_concurrency()},
            {"seconds", seconds},
            {"cpuIdle", cpuIdle},
            {"loadAverageBefore", loadBefore},
            {"loadAverageAfter", loadAverage()},
            {"relaygated", relaygate::testing::RelaygatedProcess::path()},
            {"serviceOpenFileLimit", openFileLimit(domain.servicePid())},
            {"options",
             {{"only", only},
              {"rounds", options.rounds},
              {"roundSeconds", options.roundSeconds},
              {"quick", options.quick},
              {"samples", options.samples},
              {"messages", options.messages},
              {"listeners", options.listeners},
              {"fanouts", options.fanouts},
              {"payloadBytes", options.payloadBytes}}},
            {"baseline", {{"requestBytes", baseline.requestBytes()}, {"replyBytes", baseline.replyBytes()}}}};
}

FigureResult failedRow(const FigureEntry& figure, const std::string& why)
{
    FigureResult row;
    row.figure = row.row = figure.name;
    row.title = figure.summary;
    row.verdict = Verdict::Failed;
    row.note = "not measured: " + why;
    return row;
}

}  // namespace

int main(int argc, char** argv)
{
    // A peer or tool that is gone must cost a write, not this process.
    std::signal(SIGPIPE, SIG_IGN);
    DriverOptions options;
    int parsed = parseDriverOptions(argc, argv, options);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    if (options.list) {
        for (const FigureEntry& figure : figureRegistry())
            std::printf("%s\n", figure.name);
        return 0;
    }
    const std::int64_t begun = nowNs();
    // Other work on the machine moves the figures; the load says how much.
    const std::string loadBefore = loadAverage();
    bool holdAvailable = false;
    std::string cpuIdle = "figures judged with idle CPUs left as they are; no second column (--cpu-idle any)";
    if (options.heldColumn) {
        CpuIdleHold probe;
        holdAvailable = probe.held();
        cpuIdle = holdAvailable
            ? "figures judged with idle CPUs left as they are; each round measured again with idle CPUs kept "
              "polling (/dev/cpu_dma_latency held at 0), the second column"
            : "figures judged with idle CPUs left as they are; no second column: " + probe.error();
    }

    std::unique_ptr<BenchDomain> domain;
    std::unique_ptr<HttpBaseline> baseline;
    try {
        domain.reset(new BenchDomain(options.serviceLog));
        // After relaygated started, which keeps the limits it was given:
        // this process may hold many peers' pipes.
        raiseOpenFileLimit();
        Relaygate::init(domain->name());
        baseline.reset(new HttpBaseline(
            RELAYGATE_BENCH_PEER_PATH,
            captureSendMessage(*domain, RELAYGATE_BENCH_PEER_PATH, kCaptureTopic, options.payloadBytes),
            domain->root()));
        // Opens this process's session.
        PostTiming opening(std::string(kCaptureTopic) + ".warmup", options.payloadBytes);
        opening.post(1, nullptr);
        if (opening.refused() != 0)
            throw std::runtime_error("the first post was refused with code " + std::to_string(opening.firstRefusal()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relaygate_bench: %s\n", e.what());
        return 1;
    }
    std::printf("relaygate_bench: relaygated pid %d on 127.0.0.1:%u (log %s); baseline: %zu-byte request, %zu-byte "
                "reply\n",
                static_cast<int>(domain->servicePid()), domain->port(), domain->serviceLog().c_str(),
                baseline->requestBytes(), baseline->replyBytes());
    std::printf("relaygate_bench: %s; load average %s\n", cpuIdle.c_str(), loadBefore.c_str());

    BenchRun run{options, *domain, *baseline, RELAYGATE_BENCH_PEER_PATH, holdAvailable, {}};
    if (options.profile && !options.selected("post-rtt"))
        std::printf("relaygate_bench: --profile profiles post-rtt, which is not selected\n");
    bool failed = false;
    for (const FigureEntry& figure : figureRegistry()) {
        if (!options.selected(figure.name))
            continue;
        std::printf("== %s: %s\n", figure.name, figure.summary);
        std::fflush(stdout);
        const std::size_t from = run.results.size();
        const std::int64_t started = nowNs();
        try {
            figure.run(run);
        } catch (const std::exception& e) {
            run.results.resize(from);
            run.results.push_back(failedRow(figure, e.what()));
            failed = true;
        }
        printFigureRows(run.results, from);
        std::printf("  (%.1f s)\n", (nowNs() - started) / 1e9);
        if (options.profile && std::string(figure.name) == "post-rtt")
            profilePostRoundTrip(run, options.profileDir.empty() ? domain->root() + "/profile" : options.profileDir);
    }
    printResultTable(run.results);
    const double seconds = (nowNs() - begun) / 1e9;
    std::printf("\nrelaygate_bench: %.0f s; load average %s\n", seconds, loadAverage().c_str());
    if (!options.jsonPath.empty()) {
        std::ofstream out(options.jsonPath, std::ios::trunc);
        const nlohmann::json description = describeRun(options, *domain, *baseline, cpuIdle, loadBefore, seconds);
        out << resultsAsJson(run.results, description).dump(2) << "\n";
        if (!out) {
            std::fprintf(stderr, "relaygate_bench: cannot write %s\n", options.jsonPath.c_str());
            failed = true;
        }
    }
    return failed ? 1 : 0;
}
