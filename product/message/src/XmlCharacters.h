#ifndef OMBRIX_MESSAGE_XML_CHARACTERS_H
#define OMBRIX_MESSAGE_XML_CHARACTERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where the run of printable ASCII that starts at `p` ends: at the first
// control character or byte of 0x80 and above and, when `markup`, at the
// first '<', '>' or '&'; `end` when the run reaches it.  Sixteen bytes at
// a time where the machine has the instructions, else eight.
inline const unsigned char* printableRunEnd(const unsigned char* p, const unsigned char* end, bool markup)
{
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i lessThan = _mm_set1_epi8('<');
    const __m128i greaterThan = _mm_set1_epi8('>');
    const __m128i ampersand = _mm_set1_epi8('&');
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Compared as signed, bytes of 0x80 and above are below ' ' too.
        __m128i stops = _mm_cmplt_epi8(bytes, space);
        if (markup)
            stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(bytes, lessThan),
                                                     _mm_or_si128(_mm_cmpeq_epi8(bytes, greaterThan),
                                                                  _mm_cmpeq_epi8(bytes, ampersand))));
        const int mask = _mm_movemask_epi8(stops);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        const std::uint64_t word = loadWord(p);
        if ((word & kEveryHighBit) != 0 || holdsByteBelow(word, 0x20) != 0 ||
            (markup && (holdsByte(word, '<') | holdsByte(word, '>') | holdsByte(word, '&')) != 0))
            break;
        p += 8;
    }
    while (p < end && *p >= 0x20 && *p < 0x80 && !(markup && (*p == '<' || *p == '>' || *p == '&')))
        ++p;
    return p;
}

}  // namespace detail
}  // namespace ombrix

#endif
