#ifndef RELAYGATE_BENCH_CPU_IDLE_HOLD_H
#define RELAYGATE_BENCH_CPU_IDLE_HOLD_H

#include <string>

namespace relaygate {
namespace bench {

// Keeps idle CPUs polling instead of halting while it lives, by holding
// /dev/cpu_dma_latency at 0 (the kernel drops the request when the file is
// closed, so nothing outlives this process).  A halted CPU takes tens of
// microseconds to wake in a virtual machine or from a deep C-state, and
// every hop of a round trip pays it.  Users do not run like that, so no
// target is judged with it; the held pass of each round shows what the
// wake-ups weigh.
class CpuIdleHold {
public:
    CpuIdleHold();
    ~CpuIdleHold();

    CpuIdleHold(const CpuIdleHold&) = delete;
    CpuIdleHold& operator=(const CpuIdleHold&) = delete;

    bool held() const { return m_fd >= 0; }
    const std::string& error() const { return m_error; }   // why it is not held

private:
    int m_fd;
    std::string m_error;
};

}  // namespace bench
}  // namespace relaygate

#endif
