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
void runPostDelivery(BenchRun& run);         // post-deliver
void runPostFanOut(BenchRun& run);           // post-fanout
void runServiceProbe(BenchRun& run);         // probe
void runSustainedStream(BenchRun& run);      // stream
void runMemoryGrowth(BenchRun& run);         // rss
void runManyListeners(BenchRun& run);        // listeners
void runMqttDelivery(BenchRun& run);         // mqtt-deliver
void runMqttFanOut(BenchRun& run);           // mqtt-fanout

// Every figure, in the order of a full run.
const std::vector<FigureEntry>& figureRegistry();
const FigureEntry* findFigure(const std::string& name);

}  // namespace bench
}  // namespace relaygate

#endif
