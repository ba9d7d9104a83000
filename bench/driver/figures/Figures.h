#ifndef RELAYGATE_BENCH_FIGURES_H
#define RELAYGATE_BENCH_FIGURES_H

// The figures of record.  Each adds one or more rows to BenchRun::results;
// one that cannot be measured throws, and the driver records it as failed.

#include <string>
#include <vector>

namespace relaygate {
namespace bench {

struct BenchRun;

struct FigureEntry {
    const char* name;      // what --only takes
    const char* summary;
    void (*run)(BenchRun& run);
};

void runPostRoundTrip(BenchRun& run);        // post-rtt
void runDelivery1K(BenchRun& run);           // deliver-1k
void runDelivery64K(BenchRun& run);          // deliver-64k
void runDelivery1M(BenchRun& run);           // deliver-1m
void runFanOut(BenchRun& run);               // fanout
void runStream(BenchRun& run);               // stream
void runFourToFourOneTopic(BenchRun& run);   // 4to4-topic
void runFourToFourTopics(BenchRun& run);     // 4to4-topics
void runCpuPerMessage(BenchRun& run);        // cpu
void runServiceProbe(BenchRun& run);         // probe
void runMemoryGrowth(BenchRun& run);         // rss
void runManyListeners(BenchRun& run);        // listeners

// Every figure, in the order of a full run.
const std::vector<FigureEntry>& figureRegistry();
const FigureEntry* findFigure(const std::string& name);

}  // namespace bench
}  // namespace relaygate

#endif
