#ifndef RELAYGATE_BENCH_CPU_IDLE_HOLD_H
#define RELAYGATE_BENCH_CPU_IDLE_HOLD_H

#include <string>

namespace relaygate {
namespace bench {

// Keeps idle CPUs polling instead of halting while it lives, by holding
// /dev/cpu_dma_latency at 0 (the kernel drops the request when the file is
// closed, so nothing outlives this process).  A halted CPU takes tens of
// microseconds to wake in a virtual machine or from a deep C-state; every
// hop of a round trip pays it, the baseline's two as much as relaygated's,
// and how much depends on how busy the machine happens to be.  Holding it
// makes the ratios describe the software, the same on any machine.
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
