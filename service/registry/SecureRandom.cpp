/*
 * Makes secrets as hex text from the kernel's random source and compares them without showing
 * where they differ.
 */
#include "SecureRandom.h"

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <sys/random.h>

namespace relaygate {
namespace service {

std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from what
    // is already filled.
    while (filled < bytes) {
        ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("the random source failed");
        }
        filled += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char b : raw) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

bool constantTimeEqual(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the whole length with no early exit; volatile keeps the
    // compiler from adding one.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace service
}  // namespace relaygate
