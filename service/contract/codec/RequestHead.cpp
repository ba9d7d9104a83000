/*
 * Decides from the bytes alone whether a request's head has the plain form, and if so hands out
 * the keep-alive choice, the action and the body. readPlainHead finds the blank line, has
 * isPlainText check the characters, then takes the request line apart and walks the fields; the
 * first thing it does not recognize ends the reading with false. Nothing is copied: action and
 * body are views into the request's own buffer, which must outlive them. After false the PlainHead
 * may be partly filled and must not be used.
 */
#include "codec/RequestHead.h"

#include <cstddef>

namespace relaygate {
namespace service {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameText(std::string_view a, std::string_view b)
{
    // Equal sizes are settled first because the loop indexes both views by the length of `a`.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool containsFolded(std::string_view text, std::string_view word)
{
    // The sum is on the left because `text.size() - word.size()` would wrap around when the word
    // is longer than the text.
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
        if (sameText(text.substr(at, word.size()), word))
            return true;
    return false;
}

bool isPlainContentType(std::string_view value)
{
    return sameText(value, "text/xml") || sameText(value, "text/xml; charset=utf-8") ||
           sameText(value, "text/xml;charset=utf-8") || sameText(value, "application/soap+xml") ||
           sameText(value, "application/soap+xml; charset=utf-8");
}

// Fields whose value changes nothing in how gSOAP reads the request.
bool isInertField(std::string_view name)
{
    return sameText(name, "Host") || sameText(name, "User-Agent") || sameText(name, "Accept");
}

// A quoted action of printable characters other than quotes and
// backslashes; anything else is left empty.
std::string_view plainAction(std::string_view value)
{
    // Three is the shortest useful form, two quotes around one character, so "" yields no action.
    // A value of seven characters such as "urn:a" yields the five between the quotes. Blanks
    // inside are refused as well, since the lowest character let through is 0x21.
    if (value.size() < 3 || value.front() != '"' || value.back() != '"')
        return std::string_view();
    value = value.substr(1, value.size() - 2);
    for (char c : value)
        if (c < 0x21 || c > 0x7e || c == '"' || c == '\\')
            return std::string_view();
    return value;
}

// Printable ASCII lines ended by CR LF, none folded: the only form in which
// gSOAP's line reader and this one see the same lines.
bool isPlainText(std::string_view lines)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const char c = lines[i];
        if (c == '\r') {
            // A blank after the line end would continue the previous field on a new line. Looking
            // two characters ahead finds this before the line is split off.
            if (i + 1 >= lines.size() || lines[i + 1] != '\n' || (i + 2 < lines.size() &&
                                                                  (lines[i + 2] == ' ' || lines[i + 2] == '\t')))
                return false;
            // Steps over the LF that belongs to this CR. A LF met without its CR falls into the
            // control character case below and is refused.
            ++i;
        } else if (c < 0x20 || c > 0x7e) {
            if (c != '\t')
                return false;
        }
    }
    return true;
}

// Blanks count as bad characters, so a name with a space before its colon, as in "Host :",
// declines the whole request.
bool isToken(std::string_view name)
{
    for (char c : name)
        if (c <= 0x20 || c > 0x7e || c == ':')
            return false;
    return !name.empty();
}

}  // namespace

bool readPlainHead(std::string_view request, PlainHead& head)
{
    const std::size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return false;
    // Two of the four bytes found are kept, so the last field line still has its CR LF and the
    // search for a line end in the loop below cannot fail.
    std::string_view lines = request.substr(0, headEnd + 2);
    if (!isPlainText(lines))
        return false;
    std::size_t lineEnd = lines.find("\r\n");
    const std::string_view requestLine = lines.substr(0, lineEnd);
    // Fifteen is "POST " (5), a path of at least one character and " HTTP/1.1" (9). The path is
    // therefore never empty and `path.front()` below is defined: "POST / HTTP/1.1" gives a path of
    // length 15 - 14 = 1.
    if (requestLine.compare(0, 5, "POST ") != 0 || requestLine.size() < 15 ||
        requestLine.substr(requestLine.size() - 9) != " HTTP/1.1")
        return false;
    // One path, which gSOAP could not take for the version either.
    const std::string_view path = requestLine.substr(5, requestLine.size() - 14);
    if (path.front() != '/' || path.find(' ') != std::string_view::npos || containsFolded(path, "http"))
        return false;
    bool lengthSeen = false;
    bool typeSeen = false;
    bool connectionSeen = false;
    bool actionSeen = false;
    std::size_t length = 0;
    head.keepAlive = true;
    head.action = std::string_view();
    // A head without fields makes `at` equal to the size at once; the loop is skipped and the
    // missing length declines the request.
    for (std::size_t at = lineEnd + 2; at < lines.size(); at = lineEnd + 2) {
        lineEnd = lines.find("\r\n", at);
        const std::string_view line = lines.substr(at, lineEnd - at);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
            return false;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (sameText(name, "Content-Length")) {
            // A second length is declined even when it repeats the first. Twelve digits give at
            // most 999999999999, so the sum below cannot overflow a 64-bit size_t.
            if (lengthSeen || value.empty() || value.size() > 12)
                return false;
            for (char c : value) {
                if (c < '0' || c > '9')
                    return false;
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            lengthSeen = true;
        } else if (sameText(name, "Content-Type")) {
            if (typeSeen || !isPlainContentType(value))
                return false;
            typeSeen = true;
        } else if (sameText(name, "Connection")) {
            if (connectionSeen)
                return false;
            if (sameText(value, "close"))
                head.keepAlive = false;
            else if (!sameText(value, "keep-alive"))
                return false;
            connectionSeen = true;
        } else if (sameText(name, "SOAPAction")) {
            if (actionSeen)
                return false;
            // An action that is not plain does not decline the request, it only leaves the view
            // empty. Hence the separate flag: a repeated field is noticed even when the first one
            // gave nothing.
            head.action = plainAction(value);
            actionSeen = true;
        } else if (!isInertField(name)) {
            return false;
        }
    }
    // The subtraction cannot wrap, since the four bytes at headEnd were found inside the request.
    // The body must match the length exactly: a body still incomplete and one followed by further
    // bytes are both declined.
    if (!lengthSeen || !typeSeen || request.size() - (headEnd + 4) != length)
        return false;
    head.body = request.substr(headEnd + 4);
    return true;
}

}  // namespace service
}  // namespace relaygate
