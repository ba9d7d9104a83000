#ifndef RELAYGATE_PROTOCOL_KEPT_BUFFER_H
#define RELAYGATE_PROTOCOL_KEPT_BUFFER_H

#include <cstddef>
#include <string>

namespace relaygate {

// A thread keeps the buffer it copies a large payload into from one
// message to the next, up to this capacity: a fresh block for every
// message of 64 KiB made the heap give its top back to the kernel and
// fault the same pages in again, message after message.
constexpr std::size_t kKeptBufferCapacity = 256 * 1024;

// Empties a kept buffer after use; one grown past the bound lets go of
// its memory.
inline void releaseKeptBuffer(std::string& buffer)
{
    if (buffer.capacity() > kKeptBufferCapacity)
        std::string().swap(buffer);
    else
        buffer.clear();
}

}  // namespace relaygate

#endif
