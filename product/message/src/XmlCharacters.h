#ifndef OMBRIX_MESSAGE_XML_CHARACTERS_H
#define OMBRIX_MESSAGE_XML_CHARACTERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrix {
namespace detail {

// The length of the UTF-8 sequence at `p` when it encodes one character
// that XML 1.0 allows (its production "Char"), else 0.  `end` bounds the
// sequence; p < end.
std::size_t xmlCharacterLength(const unsigned char* p, const unsigned char* end);

// The offset of the first byte of `data` that does not start an XML
// character in valid UTF-8, or `size` when there is none.  Runs of ASCII
// are checked eight bytes at a time.
std::size_t findNonXmlCharacter(const char* data, std::size_t size);

// Word-at-a-time tests on eight bytes.
const std::uint64_t kEveryByte = 0x0101010101010101ull;
const std::uint64_t kEveryHighBit = 0x8080808080808080ull;

// Non-zero when a byte of `word` equals `value`.
inline std::uint64_t holdsByte(std::uint64_t word, unsigned char value)
{
    const std::uint64_t x = word ^ (kEveryByte * value);
    return (x - kEveryByte) & ~x & kEveryHighBit;
}

// Non-zero when a byte of `word` is below `bound`; exact only for a word
// without high bits.
inline std::uint64_t holdsByteBelow(std::uint64_t word, unsigned char bound)
{
    return (word - kEveryByte * bound) & ~word & kEveryHighBit;
}

inline std::uint64_t loadWord(const unsigned char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

}  // namespace detail
}  // namespace ombrix

#endif
