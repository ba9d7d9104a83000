#include "PayloadCheck.h"

#include <cstdint>
#include <cstring>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "soapH.h"

namespace relaygate {
namespace service {

namespace {

// Markup up to this size may take the short way; libxml2's own limit on one
// text node (10 000 000 bytes) stays far off.
constexpr std::size_t kShortWayBytes = 4u << 20;

bool parsesWithLibxml2(const char* data, std::size_t length)
{
    // One parser per thread, reset for each payload: its set-up is a third
    // of the cost of a small payload's check.
    thread_local std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> parser(xmlNewParserCtxt(),
                                                                                   &xmlFreeParserCtxt);
    if (!parser)
        return false;
    // No network, no entity substitution, no DTD loading; undeclared prefixes
    // are only namespace warnings, since they may be bound by the sender's
    // envelope.  libxml2's own depth limit (256) stays in force.
    xmlDocPtr doc = xmlCtxtReadMemory(parser.get(), data, static_cast<int>(length), "payload.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return false;
    xmlFreeDoc(doc);
    return true;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t zeroBytes(std::uint64_t v)
{
    return (v - kOnes) & ~v & kHighs;
}

// Eight bytes that are all printable ASCII other than '<', '&' and ']'.
inline bool plainWord(std::uint64_t w)
{
    if (w & kHighs)
        return false;
    const std::uint64_t below20 = (w - 0x20 * kOnes) & ~w & kHighs;
    return (below20 | zeroBytes(w ^ (0x3C * kOnes)) | zeroBytes(w ^ (0x26 * kOnes)) |
            zeroBytes(w ^ (0x5D * kOnes))) == 0;
}

// Whether `text` is character data that needs no reading at all: well-formed
// UTF-8 of characters XML allows, with no markup ('<', '&') and no "]]>".
// False means "not known", never "not well-formed".
bool isPlainCharacterData(const unsigned char* text, std::size_t length)
{
    std::size_t i = 0;
    while (i < length) {
#ifdef __SSE2__
        if (i + 16 <= length) {
            // Sixteen bytes at a time: below 0x20 or above 0x7f (both below
            // 0x20 as signed bytes), '<', '&' or ']' send them the long way.
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))),
                             _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8(']'))));
            const int mask = _mm_movemask_epi8(special);
            if (mask == 0) {
                i += 16;
                continue;
            }
            i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
#endif
        if (i + 8 <= length) {
            std::uint64_t word;
            std::memcpy(&word, text + i, sizeof word);
            if (plainWord(word)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = text[i];
        if (c < 0x80) {
            if (c == '<' || c == '&')
                return false;
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            if (c == ']' && i + 2 < length && text[i + 1] == ']' && text[i + 2] == '>')
                return false;
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        std::size_t size = 0;
        if ((c & 0xE0) == 0xC0) {
            code = c & 0x1F;
            size = 2;
        } else if ((c & 0xF0) == 0xE0) {
            code = c & 0x0F;
            size = 3;
        } else if ((c & 0xF8) == 0xF0) {
            code = c & 0x07;
            size = 4;
        } else {
            return false;
        }
        if (i + size > length)
            return false;
        for (std::size_t k = 1; k < size; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (text[i + k] & 0x3F);
        }
        static const std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[size])
            return false;   // an overlong form
        const bool allowed = (code >= 0x80 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                             (code >= 0x10000 && code <= 0x10FFFF);
        if (!allowed)
            return false;
        i += size;
    }
    return true;
}

bool isNameStart(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

// An element holding nothing but character data, "<e ...>text</e>": the
// parser reads its tags without the text between them, and the text is
// checked here, so a large text payload costs one pass over its bytes.
// False when the markup is not of that shape or is not known to be
// well-formed that way; the whole parse decides then.
bool isWellFormedTextElement(const std::string& markup)
{
    if (markup.size() < 4 || markup.size() > kShortWayBytes || markup[0] != '<' ||
        !isNameStart(static_cast<unsigned char>(markup[1])))
        return false;
    // The start tag ends at the first '>': where an attribute value held
    // one instead, the tags read alone are not well-formed (a value cannot
    // hold the '<' of the end tag) and the whole parse decides.
    const std::size_t startEnd = markup.find('>');
    const std::size_t endTag = markup.rfind("</");
    if (startEnd == std::string::npos || endTag == std::string::npos || endTag <= startEnd ||
        markup[startEnd - 1] == '/')
        return false;
    const std::size_t textBegin = startEnd + 1;
    if (!isPlainCharacterData(reinterpret_cast<const unsigned char*>(markup.data()) + textBegin,
                              endTag - textBegin))
        return false;
    thread_local std::string tags;
    tags.assign(markup, 0, textBegin);
    tags.append(markup, endTag, std::string::npos);
    return parsesWithLibxml2(tags.data(), tags.size());
}

}  // namespace

void initPayloadCheck()
{
    xmlInitParser();
}

bool isWellFormedElementByParser(const std::string& markup)
{
    if (markup.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;   // an empty payload element: nothing to break
    if (markup.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    return parsesWithLibxml2(markup.data(), markup.size());
}

bool isWellFormedElement(const std::string& markup)
{
    return isWellFormedTextElement(markup) || isWellFormedElementByParser(markup);
}

bool carriesPayloadUnchanged(const ns3__LocalMessageType& message)
{
    return message.Payload == nullptr || message.Payload->__any == nullptr ||
           isWellFormedElement(message.Payload->__any);
}

}  // namespace service
}  // namespace relaygate
