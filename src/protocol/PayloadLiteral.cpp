#include "protocol/PayloadLiteral.h"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/CallTransport.h"
#include "protocol/KeptBuffer.h"
#include "protocol/SoapContext.h"
#include "soapH.h"

namespace relaygate {

void setQuickPayloadReading(struct soap* soap, bool on)
{
    setQuickPayloadReadingOn(soap, on);
}

namespace {

// A start tag longer than this goes to gSOAP whole.
const std::size_t kMaxQuickStartTag = 1024;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The payload's element as the reader found it.
struct QuickLiteral {
    std::string text;     // between the start tag and the next '<'
    std::string suffix;   // from there to the end tag of "ns3:Payload", exclusive
};

enum class Reading {
    Taken,      // gSOAP's buffer now holds the start tag and what follows the text
    Untouched,  // nothing was consumed
    GivenBack   // what was consumed went back to the transport
};

bool isNameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameCharacter(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
}

// The end of an ASCII name that starts at b[at], or `at` when none does.
std::size_t nameEnd(const char* b, std::size_t at, std::size_t n)
{
    if (at >= n || !isNameStart(b[at]))
        return at;
    std::size_t i = at + 1;
    while (i < n && isNameCharacter(b[i]))
        ++i;
    return i;
}

// The end of the start tag that begins at b[at] ('<'), or 0 unless it is
// one in the buffer of the plainest form: an ASCII name, then attributes
// each written name="value" or name='value' (a value without '<') after a
// blank, then '>'.  An empty-element tag, or anything else, is 0.
std::size_t startTagEnd(const char* b, std::size_t at, std::size_t n)
{
    std::size_t i = nameEnd(b, at + 1, n);
    if (i == at + 1)
        return 0;
    for (;;) {
        if (i >= n || i - at > kMaxQuickStartTag)
            return 0;
        if (b[i] == '>')
            return i;
        if (!isBlank(b[i]))
            return 0;
        while (i < n && isBlank(b[i]))
            ++i;
        if (i < n && b[i] == '>')
            return i;
        const std::size_t name = i;
        i = nameEnd(b, i, n);
        if (i == name || i + 1 >= n || b[i] != '=' || (b[i + 1] != '"' && b[i + 1] != '\''))
            return 0;
        const char quote = b[i + 1];
        i += 2;
        while (i < n && b[i] != quote) {
            if (b[i] == '<' || b[i] == '\0')
                return 0;
            ++i;
        }
        if (i >= n)
            return 0;
        ++i;   // past the closing quote
    }
}

// The length of the UTF-8 sequence at p in its shortest form, of a
// character other than a surrogate, or 0.  gSOAP decodes the literal's
// UTF-8 and writes it out again: only such sequences come out unchanged.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end)
{
    const unsigned c = p[0];
    const std::ptrdiff_t left = end - p;
    if (c < 0xC2)
        return 0;
    if (c < 0xE0)
        return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    if (c < 0xF0) {
        if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
            return 0;
        const unsigned code = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return code >= 0x800 && (code < 0xD800 || code > 0xDFFF) && code < 0xFFFE ? 3 : 0;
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

// Whether gSOAP copies b[from, end) unchanged: no zero byte, and every byte
// outside ASCII part of a UTF-8 sequence as above.  ASCII is passed over
// many bytes at a time.
bool copiedUnchanged(const char* b, std::size_t from, std::size_t end)
{
    const std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t highBits = 0x8080808080808080ull;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b) + from;
    const unsigned char* const stop = reinterpret_cast<const unsigned char*>(b) + end;
    while (p < stop) {
#if defined(__SSE2__)
        // Sixteen bytes at a time where the machine has the instructions.
        const __m128i zero = _mm_setzero_si128();
        while (stop - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (_mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero))) != 0)
                break;
            p += 16;
        }
#endif
        while (stop - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (((word & highBits) | ((word - ones) & ~word & highBits)) != 0)
                break;
            p += 8;
        }
        if (p == stop)
            break;
        if (*p == 0)
            return false;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t length = utf8Length(p, stop);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

// Whether the text b[from, end) holds "/>", which gSOAP's literal reader
// takes for the end of an element wherever it stands; `before` is the byte
// just before the text (0 for none).
bool holdsEmptyTagClose(const char* b, std::size_t from, std::size_t end, char before)
{
    for (std::size_t i = from; i < end;) {
        const void* close = std::memchr(b + i, '>', end - i);
        if (close == nullptr)
            return false;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(close) - b);
        if ((at > from ? b[at - 1] : before) == '/')
            return true;
        i = at + 1;
    }
    return false;
}

// Where the text that starts at b[from] ends: the next '<', or n; false
// when gSOAP would not copy the text unchanged.
bool runEnd(const char* b, std::size_t from, std::size_t n, std::size_t& end, char before = '\0')
{
    const void* open = std::memchr(b + from, '<', n - from);
    end = open != nullptr ? static_cast<std::size_t>(static_cast<const char*>(open) - b) : n;
    return copiedUnchanged(b, from, end) && !holdsEmptyTagClose(b, from, end, before);
}

Reading readQuickly(struct soap* soap, QuickLiteral& quick)
{
    const std::size_t first = soap->bufidx;
    std::size_t n = soap->buflen;
    std::size_t i = first;
    while (i < n && isBlank(soap->buf[i]))
        ++i;
    if (i >= n || soap->buf[i] != '<')
        return Reading::Untouched;
    const std::size_t tagEnd = startTagEnd(soap->buf, i, n);
    if (tagEnd == 0)
        return Reading::Untouched;
    // What gSOAP still reads itself: the blanks and the start tag.
    const std::string lead(soap->buf + first, tagEnd + 1 - first);

    bool refilled = false;
    // Before the buffer was refilled nothing was consumed; after, the
    // transport gets back the lead, the text so far and the buffer from
    // `from`, and gSOAP reads them again.
    auto giveBack = [&](std::size_t from) {
        if (!refilled)
            return Reading::Untouched;
        std::string bytes = lead + quick.text;
        bytes.append(soap->buf + from, soap->buflen - from);
        soap->bufidx = soap->buflen;
        replayToReader(soap, bytes.data(), bytes.size());
        return Reading::GivenBack;
    };

    i = tagEnd + 1;
    std::size_t end = 0;
    for (;;) {
        const char before = quick.text.empty() ? '\0' : quick.text.back();
        if (!runEnd(soap->buf, i, n, end, before))
            return giveBack(i);
        if (end < n)
            break;
        // The text is at most the body, whose length the head may give:
        // room for it at once spares the copies of growing.
        if (!refilled && soap->length > 0 && soap->length <= kMaxReplyBytes)
            quick.text.reserve(static_cast<std::size_t>(soap->length));
        quick.text.append(soap->buf + i, n - i);
        soap->bufidx = n;
        refilled = true;
        const int error = soap->error;
        const int received = soap_recv(soap);
        soap->error = error;
        if (received != SOAP_OK)
            return giveBack(soap->buflen);
        i = soap->bufidx;
        n = soap->buflen;
    }
    const char* const buf = soap->buf;
    quick.text.append(buf + i, end - i);

    // At the '<' after the text: the element's end tag, text without '<',
    // and the "</" of the end tag of "ns3:Payload", all in the buffer.
    const std::size_t slash = end + 1;
    if (slash >= n || buf[slash] != '/')
        return giveBack(end);
    const void* close = std::memchr(buf + slash, '>', n - slash);
    if (close == nullptr)
        return giveBack(end);
    const std::size_t afterEndTag = static_cast<std::size_t>(static_cast<const char*>(close) - buf) + 1;
    std::size_t endName = nameEnd(buf, slash + 1, n);
    if (endName == slash + 1)
        return giveBack(end);
    while (endName < n && isBlank(buf[endName]))
        ++endName;
    if (endName + 1 != afterEndTag)
        return giveBack(end);
    std::size_t parentEnd = 0;
    if (!runEnd(buf, afterEndTag, n, parentEnd) || parentEnd + 1 >= n || buf[parentEnd + 1] != '/')
        return giveBack(end);
    const std::size_t rest = n - end;
    if (lead.size() + rest > sizeof soap->buf)
        return giveBack(end);

    quick.suffix.assign(buf + end, parentEnd - end);
    std::memmove(soap->buf + lead.size(), soap->buf + end, rest);
    std::memcpy(soap->buf, lead.data(), lead.size());
    soap->bufidx = 0;
    soap->buflen = lead.size() + rest;
    return Reading::Taken;
}

}  // namespace

}  // namespace relaygate

extern "C" char** relaygate_read_payload_literal(struct soap* soap, const char* tag, char** literal)
{
    using namespace relaygate;
    if (!quickPayloadReadingOn(soap) || tag == nullptr || std::strcmp(tag, "-any") != 0 || soap->peeked ||
        soap->ahead != 0 || soap->is != nullptr || (soap->mode & SOAP_IO) == SOAP_IO_CHUNK ||
        (soap->mode & (SOAP_ENC_DIME | SOAP_ENC_MIME)) != 0)
        return soap_inliteral(soap, tag, literal);

    thread_local QuickLiteral quick;
    struct Release {
        QuickLiteral& quick;
        ~Release()
        {
            releaseKeptBuffer(quick.text);
            quick.suffix.clear();
        }
    } release{quick};
    if (readQuickly(soap, quick) != Reading::Taken)
        return soap_inliteral(soap, tag, literal);

    char** read = soap_inliteral(soap, tag, literal);
    if (read == nullptr || *read == nullptr)
        return read;
    // gSOAP has rebuilt the start tag and copied the suffix after it.
    const std::size_t length = std::strlen(*read);
    if (length < quick.suffix.size() ||
        std::memcmp(*read + length - quick.suffix.size(), quick.suffix.data(), quick.suffix.size()) != 0) {
        soap->error = SOAP_SYNTAX_ERROR;
        return nullptr;
    }
    const std::size_t startTag = length - quick.suffix.size();
    char* whole = static_cast<char*>(soap_malloc(soap, length + quick.text.size() + 1));
    if (whole == nullptr) {
        soap->error = SOAP_EOM;
        return nullptr;
    }
    std::memcpy(whole, *read, startTag);
    std::memcpy(whole + startTag, quick.text.data(), quick.text.size());
    std::memcpy(whole + startTag + quick.text.size(), *read + startTag, quick.suffix.size() + 1);
    *read = whole;
    return read;
}
