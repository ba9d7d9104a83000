#ifndef RELAYGATE_BENCH_PROFILER_H
#define RELAYGATE_BENCH_PROFILER_H

#include <string>

namespace relaygate {
namespace bench {

struct BenchRun;

// Hints for whoever speeds things up: posts of the post-rtt kind, first
// with `strace -c -f` attached to relaygated and to this process (system
// calls and their time), then with `perf record -g` (where the cycles go).
// The summaries go into `dir` and their heads to stdout.  A tool that is
// missing is skipped with a line saying so.
void profilePostRoundTrip(BenchRun& run, const std::string& dir);

}  // namespace bench
}  // namespace relaygate

#endif
