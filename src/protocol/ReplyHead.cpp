/*
 * Reads an HTTP reply head in one pass when it lies complete in the context's buffer and has only
 * familiar lines. readCommonHead first checks everything, splitting lines with lineAt and sorting
 * headers with classify, and records what it found as offsets into the buffer. Only when the blank
 * line is reached does it write to the context. A false return therefore leaves the context
 * untouched, and another reader can start from the same character.
 */
#include "protocol/ReplyHead.h"

#include "soapH.h"

#include <cstring>

namespace relaygate {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A header line's value: printable ASCII, without blanks at either end and
// without quotes, which gSOAP's reader would take off.
bool isPlainValue(const char* value, std::size_t size)
{
    // The size test comes first because value[size - 1] needs at least one character.
    if (size == 0 || value[0] == ' ' || value[size - 1] == ' ' || value[0] == '"')
        return false;
    for (std::size_t i = 0; i < size; ++i)
        if (value[i] < 0x20 || value[i] > 0x7E)
            return false;
    return true;
}

// The match is exact, case included, so "content-length" is not taken for "Content-Length" and
// becomes Unknown.
bool is(const char* text, std::size_t size, const char* expected)
{
    return std::strlen(expected) == size && std::memcmp(text, expected, size) == 0;
}

// Ignored headers change nothing in the context; a single Unknown one makes readCommonHead give up
// the whole head.
enum class Header { Ignored, ContentType, ContentLength, ConnectionClose, Chunked, Unknown };

// What a header does to the context, for the names and values taken here.
Header classify(const char* name, std::size_t nameSize, const char* value, std::size_t valueSize)
{
    if (is(name, nameSize, "Server") || is(name, nameSize, "Date") || is(name, nameSize, "X-Frame-Options"))
        return Header::Ignored;
    if (is(name, nameSize, "Content-Type"))
        return is(value, valueSize, "text/xml; charset=utf-8") || is(value, valueSize, "text/xml") ||
                       is(value, valueSize, "application/soap+xml; charset=utf-8")
                   ? Header::ContentType
                   : Header::Unknown;
    if (is(name, nameSize, "Content-Length")) {
        // Eighteen digits stay below 10^18, so the sum built in readCommonHead cannot overflow 64
        // bits.
        if (valueSize > 18)
            return Header::Unknown;
        for (std::size_t i = 0; i < valueSize; ++i)
            if (!isDigit(value[i]))
                return Header::Unknown;
        return Header::ContentLength;
    }
    if (is(name, nameSize, "Connection")) {
        if (is(value, valueSize, "keep-alive"))
            return Header::Ignored;
        return is(value, valueSize, "close") ? Header::ConnectionClose : Header::Unknown;
    }
    if (is(name, nameSize, "Transfer-Encoding"))
        return is(value, valueSize, "chunked") ? Header::Chunked : Header::Unknown;
    return Header::Unknown;
}

// Longer lines go to gSOAP, which has limits of its own for them.
const std::size_t kMaxLine = 1000;

// Offsets into the buffer: "Date: x" at 100 has begin 100, end 107 and next 109. The blank line
// that ends a head has begin equal to end.
struct Line {
    std::size_t begin;
    std::size_t end;    // at its "\r\n"
    std::size_t next;   // after it
};

// The line at b[at] ending with "\r\n" in the buffer, not continued on the
// next (a blank or tab after it), and without a lone CR or LF inside.
bool lineAt(const char* b, std::size_t at, std::size_t n, Line& line)
{
    const void* found = std::memchr(b + at, '\n', n - at);
    if (found == nullptr)
        return false;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - b);
    // Testing lf == at first keeps b[lf - 1] from reaching before the line.
    if (lf == at || b[lf - 1] != '\r')
        return false;
    if (std::memchr(b + at, '\r', lf - 1 - at) != nullptr)
        return false;
    line = Line{at, lf - 1, lf + 1};
    if (line.end - line.begin > kMaxLine)
        return false;
    // The blank line is exempt, since what follows it is the body, which may not have arrived yet.
    if (line.end > line.begin && (line.next >= n || b[line.next] == ' ' || b[line.next] == '\t'))
        return false;   // continued, or its follower not in the buffer
    return true;
}

// A head with 16 headers is still taken; a seventeenth makes readCommonHead return false.
const std::size_t kMaxHeaders = 16;

}  // namespace

bool readCommonHead(struct soap* soap)
{
    // The head's first character has been read and put back, so it must be both in ahead and just
    // before bufidx. That makes bufidx - 1 the start of the status line.
    if (soap->ahead == 0 || soap->bufidx == 0 || soap->buflen > sizeof soap->buf ||
        static_cast<unsigned char>(soap->buf[soap->bufidx - 1]) != static_cast<unsigned>(soap->ahead))
        return false;
    const char* const b = soap->buf;
    const std::size_t n = soap->buflen;
    Line status;
    if (!lineAt(b, soap->bufidx - 1, n, status))
        return false;
    const char* s = b + status.begin;
    const std::size_t statusSize = status.end - status.begin;
    // "HTTP/1.1 200 " is 13 characters, so the comparisons and s + 13 stay within the line; an
    // empty reason fails isPlainValue. The line must also leave room in msgbuf for its zero byte.
    if (statusSize < 13 || statusSize >= sizeof soap->msgbuf || std::memcmp(s, "HTTP/1.1 ", 9) != 0 ||
        !(std::memcmp(s + 9, "200 ", 4) == 0 || std::memcmp(s + 9, "500 ", 4) == 0) ||
        !isPlainValue(s + 13, statusSize - 13))
        return false;

    struct Found {
        Header kind;
        std::size_t value;
        std::size_t size;
    } found[kMaxHeaders];
    std::size_t headers = 0;
    std::size_t at = status.next;
    for (;;) {
        Line line;
        if (!lineAt(b, at, n, line))
            return false;
        at = line.next;
        if (line.end == line.begin)
            break;
        if (headers == kMaxHeaders)
            return false;
        const char* colon = static_cast<const char*>(std::memchr(b + line.begin, ':', line.end - line.begin));
        if (colon == nullptr || colon + 1 == b + line.end || colon[1] != ' ')
            return false;
        const std::size_t nameSize = static_cast<std::size_t>(colon - (b + line.begin));
        // For "Content-Length: 42" at 100 the colon is at 114, so nameSize is 14, value 116 and
        // valueSize 2. The blank required after the colon keeps value from passing line.end.
        const std::size_t value = static_cast<std::size_t>(colon + 2 - b);
        const std::size_t valueSize = line.end - value;
        if (!isPlainValue(b + value, valueSize))
            return false;
        const Header kind = classify(b + line.begin, nameSize, b + value, valueSize);
        if (kind == Header::Unknown)
            return false;
        found[headers++] = Found{kind, value, valueSize};
    }

    // What gSOAP's head reader leaves, in its order.
    soap->fform = nullptr;
    *soap->endpoint = '\0';
    soap->bearer = nullptr;
    soap->userid = nullptr;
    soap->passwd = nullptr;
    soap->authrealm = nullptr;
    soap->proxy_from = nullptr;
    soap->cors_origin = nullptr;
    soap->cors_method = nullptr;
    soap->cors_header = nullptr;
    soap->length = 0;
    soap->http_content = nullptr;
    soap->action = nullptr;
    soap->body = 1;
    std::memcpy(soap->msgbuf, s, statusSize);
    soap->msgbuf[statusSize] = '\0';
    soap->status = static_cast<unsigned short>(s[9] == '2' ? 200 : 500);
    for (std::size_t i = 0; i < headers; ++i) {
        const char* value = b + found[i].value;
        switch (found[i].kind) {
        case Header::ContentType: {
            // Copied because the buffer is reused as the body is read. If the allocation fails,
            // http_content is null and the head is still accepted.
            char* copy = static_cast<char*>(soap_malloc(soap, found[i].size + 1));
            if (copy != nullptr) {
                std::memcpy(copy, value, found[i].size);
                copy[found[i].size] = '\0';
            }
            soap->http_content = copy;
            break;
        }
        case Header::ContentLength:
            soap->length = 0;
            // "42" goes 0, 4, 42; classify has let only digits through.
            for (std::size_t d = 0; d < found[i].size; ++d)
                soap->length = soap->length * 10 + static_cast<ULONG64>(value[d] - '0');
            if (soap->length == 0)
                soap->body = 0;
            break;
        case Header::ConnectionClose:
            soap->keep_alive = 0;
            break;
        case Header::Chunked:
            // Set in imode, not mode: beginReading copies imode to mode after the head and then
            // restores the old imode.
            soap->imode = (soap->imode & ~SOAP_IO) | SOAP_IO_CHUNK;
            break;
        case Header::Ignored:
        case Header::Unknown:
            break;
        }
    }
    // The put-back character belongs to the head just taken, so it is dropped, and bufidx moves to
    // the first byte after the blank line.
    soap->ahead = 0;
    soap->bufidx = at;
    soap->error = SOAP_OK;
    return true;
}

}  // namespace relaygate
