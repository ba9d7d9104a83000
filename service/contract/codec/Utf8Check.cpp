/*
 * Walks the text once, skipping blocks of 32 ASCII bytes and decoding other sequences to check
 * their code points. An empty text is well formed.
 */
#include "codec/Utf8Check.h"

#include <cstdint>
#include <cstring>

namespace relaygate {
namespace service {

bool isWellFormedUtf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    while (p < end) {
        if (end - p >= 32) {
            // memcpy reads the words at any alignment. A block with one high bit set is not
            // skipped; its bytes are taken singly until the next 32 are all ASCII.
            std::uint64_t words[4];
            std::memcpy(words, p, sizeof words);
            if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0) {
                p += 32;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        std::uint32_t code;
        // 0xc0 and 0xc1 could only start overlong forms, so two-byte codes need no range check
        // later.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            code = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            code = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            code = c & 0x07u;
        } else {
            return false;
        }
        // `end - p` counts the lead byte too, so a sequence cut off by the end stops here before
        // its missing bytes are read.
        if (static_cast<std::size_t>(end - p) <= extra)
            return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (p[i] & 0x3fu);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace service
}  // namespace relaygate
