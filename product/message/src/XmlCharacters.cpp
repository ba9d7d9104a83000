/*
 * Tests UTF-8 text for characters that XML 1.0 allows. findNonXmlCharacter() jumps over printable
 * ASCII with printableRunEnd() and hands xmlCharacterLength() the place where the run stops, so
 * tabs, line breaks and multi-byte characters take the slower test one by one.
 */
#include "XmlCharacters.h"

namespace ombrix {
namespace detail {

std::size_t xmlCharacterLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned c = p[0];
    if (c < 0x80)
        return c >= 0x20 || c == 0x9 || c == 0xA || c == 0xD ? 1 : 0;
    if (c < 0xC2)
        return 0;   // a continuation byte, or the start of an overlong form
    const std::ptrdiff_t left = end - p;
    // With a lead byte of 0xC2 or more the result is at least U+0080, so no overlong test is
    // needed here.
    if (c < 0xE0)
        return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    if (c < 0xF0) {
        if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
            return 0;
        const unsigned code = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        // E0 9F BF decodes to 0x7FF, which fits in two bytes, so it is overlong; ED A0 80 gives
        // the surrogate 0xD800.
        if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF)
            return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
            return 0;
        const unsigned code =
            ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        return code >= 0x10000 && code <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

std::size_t findNonXmlCharacter(const char* data, std::size_t size)
{
    const unsigned char* const begin = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = begin + size;
    const unsigned char* p = begin;
    while (p < end) {
        p = printableRunEnd(p, end, false);
        if (p == end)
            break;
        const std::size_t length = xmlCharacterLength(p, end);
        if (length == 0)
            return static_cast<std::size_t>(p - begin);
        p += length;
    }
    return size;
}

}  // namespace detail
}  // namespace ombrix
