#ifndef RELAYGATED_PROCESS_FIGURES_H
#define RELAYGATED_PROCESS_FIGURES_H

#include <cstdint>

namespace relaygate {
namespace service {

// What the kernel says of this process, as monitoring systems name it
// (process_resident_memory_bytes and the rest).
struct ProcessFigures {
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t openDescriptors = 0;
    std::uint64_t maxDescriptors = 0;   // the soft limit
    double cpuSeconds = 0;              // user and system, every thread
    double startTime = 0;               // seconds since the epoch
};

// Figures the kernel does not give stay 0.
ProcessFigures readProcessFigures();

}  // namespace service
}  // namespace relaygate

#endif
