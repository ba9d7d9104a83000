/*
 * Keeps the calling thread's latest failure text in its own buffer, so threads neither overwrite
 * nor see each other's errors.
 */
#include "client/LastError.h"

#include <cstring>

namespace relaygate {

namespace {

const std::size_t kMaxReason = 1024;

thread_local char t_lastError[kMaxReason];

}  // namespace

void setLastError(const std::string& reason)
{
    // At most 1023 bytes are copied, leaving room for the terminator.
    const std::size_t length = reason.size() < kMaxReason - 1 ? reason.size() : kMaxReason - 1;
    std::memcpy(t_lastError, reason.data(), length);
    t_lastError[length] = '\0';
}

void clearLastError()
{
    t_lastError[0] = '\0';
}

std::string lastError()
{
    return std::string(t_lastError);
}

}  // namespace relaygate
