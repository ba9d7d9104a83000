/*
 * Walks an XML body once from left to right, without building a tree or matching tags. The outer
 * loop takes the text up to the next '<', skips CDATA, comments and end tags, and reads a start
 * tag attribute by attribute. References in text and attribute values go through
 * referencesKnown(), while two counters are held against the limits. True means that nothing was
 * found to refuse, not that the XML is well formed.
 */
#include "RequestScreen.h"

#include <algorithm>

namespace relaygate {
namespace service {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The text of `xml` from `at` on starts with an entity or character
// reference that XML defines.
bool isKnownReference(std::string_view xml, std::size_t at)
{
    std::size_t end = xml.find(';', at);
    // The ';' may stand at most 12 characters after the '&'; in "&#x10FFFF;" it stands at 9. A
    // reference cut short by markup, as in "&lt<b;", takes the '<' into its name and is refused.
    if (end == std::string_view::npos || end - at > 12)
        return false;
    std::string_view name = xml.substr(at + 1, end - at - 1);
    if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot")
        return true;
    if (name.size() >= 2 && name[0] == '#') {
        // Just a small 'x' marks hexadecimal: "&#X41;" goes on to the digit test and fails at the
        // 'X'.
        if (name[1] == 'x')
            return name.size() > 2 && name.substr(2).find_first_not_of("0123456789abcdefABCDEF") ==
                                          std::string_view::npos;
        for (char c : name.substr(1)) {
            if (!isDigit(c))
                return false;
        }
        return true;
    }
    return false;
}

// Checks the references in text or in an attribute value.  The search
// stops at `to`: a search to the end of the body for every text would make
// a large payload cost its size once per element before it.
bool referencesKnown(std::string_view xml, std::size_t from, std::size_t to, std::string& reason)
{
    const std::string_view span = xml.substr(0, std::min(to, xml.size()));
    for (std::size_t i = span.find('&', from); i != std::string_view::npos; i = span.find('&', i + 1)) {
        if (!isKnownReference(xml, i)) {
            reason = "the request refers to an entity that XML does not define";
            return false;
        }
    }
    return true;
}

}  // namespace

bool screenRequestBody(std::string_view xml, const MarkupLimits& limits, std::string& reason)
{
    // Counts over the whole body and is not lowered at an end tag. With a limit of 256, five
    // elements of 60 declarations each are refused in the fifth, at its 17th: 240 + 17 = 257.
    std::size_t declarations = 0;
    std::size_t i = 0;
    const std::size_t n = xml.size();
    while (i < n) {
        std::size_t open = xml.find('<', i);
        std::size_t textEnd = open == std::string_view::npos ? n : open;
        if (!referencesKnown(xml, i, textEnd, reason))
            return false;
        if (open == std::string_view::npos)
            return true;
        i = open + 1;
        if (i >= n)
            return true;
        // Inside CDATA '<' and '&' are plain characters, so the section is skipped before the tag
        // and reference checks could misread them.
        if (xml.compare(i, 8, "![CDATA[") == 0) {
            std::size_t end = xml.find("]]>", i);
            if (end == std::string_view::npos)
                return true;
            i = end + 3;
            continue;
        }
        if (xml.compare(i, 3, "!--") == 0) {
            std::size_t end = xml.find("-->", i);
            if (end == std::string_view::npos)
                return true;
            i = end + 3;
            continue;
        }
        if (xml[i] == '?' || xml[i] == '!' || xml[i] == '/') {
            std::size_t end = xml.find('>', i);
            if (end == std::string_view::npos)
                return true;
            i = end + 1;
            continue;
        }
        // A start tag: its name, then attributes up to '>' or "/>".
        while (i < n && !isSpace(xml[i]) && xml[i] != '>' && xml[i] != '/')
            ++i;
        std::size_t attributes = 0;
        for (;;) {
            while (i < n && isSpace(xml[i]))
                ++i;
            if (i >= n)
                return true;
            // Of "/>" just the '/' is taken here; the '>' is passed over as text on the next
            // round.
            if (xml[i] == '>' || xml[i] == '/') {
                ++i;
                break;
            }
            std::size_t nameStart = i;
            while (i < n && xml[i] != '=' && !isSpace(xml[i]) && xml[i] != '>')
                ++i;
            std::string_view name = xml.substr(nameStart, i - nameStart);
            while (i < n && isSpace(xml[i]))
                ++i;
            if (i >= n || xml[i] != '=')
                return true;   // malformed: the reader refuses it
            ++i;
            while (i < n && isSpace(xml[i]))
                ++i;
            if (i >= n || (xml[i] != '"' && xml[i] != '\''))
                return true;
            const char quote = xml[i];
            // The value ends at the kind of quote that opened it, so a '>' or the other quote
            // inside does not end the tag early.
            std::size_t valueEnd = xml.find(quote, i + 1);
            if (valueEnd == std::string_view::npos)
                return true;
            if (!referencesKnown(xml, i + 1, valueEnd, reason))
                return false;
            i = valueEnd + 1;
            // Raised before the test: with a limit of 64 the 64th attribute passes and the 65th is
            // refused. Namespace declarations count here too.
            if (++attributes > limits.attributesPerElement) {
                reason = "an element of the request has more than " + std::to_string(limits.attributesPerElement) +
                         " attributes";
                return false;
            }
            if (name == "xmlns" || name.compare(0, 6, "xmlns:") == 0) {
                if (++declarations > limits.namespaceDeclarations) {
                    reason = "the request declares more than " + std::to_string(limits.namespaceDeclarations) +
                             " namespaces";
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace service
}  // namespace relaygate
