/*
 * Holds the kernel's CPU latency request by writing a 32-bit zero to the device and keeping the
 * descriptor open until the destructor closes it.
 */
#include "CpuIdleHold.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace relaygate {
namespace bench {

namespace {

const char kLatencyDevice[] = "/dev/cpu_dma_latency";

}  // namespace

CpuIdleHold::CpuIdleHold() : m_fd(::open(kLatencyDevice, O_WRONLY | O_CLOEXEC))
{
    if (m_fd < 0) {
        m_error = std::string("cannot open ") + kLatencyDevice + ": " + std::strerror(errno);
        return;
    }
    const std::int32_t microseconds = 0;
    if (::write(m_fd, &microseconds, sizeof microseconds) != static_cast<ssize_t>(sizeof microseconds)) {
        // The text is built before close(), which may change errno.
        m_error = std::string("cannot write ") + kLatencyDevice + ": " + std::strerror(errno);
        ::close(m_fd);
        // With -1 held() is false and the destructor does not close the descriptor a second time.
        m_fd = -1;
    }
}

CpuIdleHold::~CpuIdleHold()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

}  // namespace bench
}  // namespace relaygate
