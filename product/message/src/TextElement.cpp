#include "TextElement.h"

#include <cstdint>
#include <cstring>

#include "XmlCharacters.h"

namespace ombrix {
namespace detail {

const char kTextNamespace[] = "urn:ombrix:payload:text";
const char kTextElementName[] = "text";

namespace {

const char kStartTag[] = "<t:text xmlns:t=\"urn:ombrix:payload:text\">";
const char kEndTag[] = "</t:text>";
const char kEmptyElement[] = "<t:text xmlns:t=\"urn:ombrix:payload:text\"/>";
const std::size_t kStartTagLength = sizeof kStartTag - 1;
const std::size_t kEndTagLength = sizeof kEndTag - 1;

// The references the quick reader decodes, at `p` just after the '&'.
bool decodeReference(const unsigned char*& p, const unsigned char* end, std::string& text)
{
    struct Reference {
        const char* name;   // up to and with the ';'
        char value;
    };
    static const Reference kReferences[] = {{"amp;", '&'}, {"lt;", '<'},  {"gt;", '>'},
                                            {"quot;", '"'}, {"apos;", '\''}, {"#13;", '\r'}};
    for (const Reference& reference : kReferences) {
        const std::size_t length = std::strlen(reference.name);
        if (static_cast<std::size_t>(end - p) >= length && std::memcmp(p, reference.name, length) == 0) {
            text += reference.value;
            p += length;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string writeTextElement(const std::string& text)
{
    if (text.empty())
        return kEmptyElement;
    std::string out;
    out.reserve(kStartTagLength + text.size() + text.size() / 16 + kEndTagLength + 16);
    out.append(kStartTag, kStartTagLength);
    // strcspn finds the next character to escape many bytes at a time; the
    // text is zero-terminated, and a zero byte inside it (which no
    // TextPayload holds) is copied like any other.
    const char* p = text.c_str();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        p += std::strcspn(p, "&<>\r");
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end)
            break;
        switch (*p++) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // A literal CR would come back as LF from any XML parser.
        case '\r': out += "&#13;"; break;
        default: out += '\0'; break;
        }
    }
    out.append(kEndTag, kEndTagLength);
    return out;
}

bool readWrittenTextElement(const std::string& markup, std::string& text)
{
    text.clear();
    if (markup == kEmptyElement)
        return true;
    if (markup.size() > kMaxQuickTextElement || markup.size() < kStartTagLength + kEndTagLength ||
        markup.compare(0, kStartTagLength, kStartTag) != 0 ||
        markup.compare(markup.size() - kEndTagLength, kEndTagLength, kEndTag) != 0)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(markup.data()) + kStartTagLength;
    const unsigned char* const end = reinterpret_cast<const unsigned char*>(markup.data()) + markup.size() - kEndTagLength;
    text.reserve(static_cast<std::size_t>(end - p));
    while (p < end) {
        // Printable ASCII other than markup stands for itself.
        const unsigned char* run = p;
        p = printableRunEnd(p, end, true);
        text.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end)
            break;
        const unsigned char c = *p;
        if (c == '&') {
            ++p;
            if (!decodeReference(p, end, text))
                return false;
        } else if (c == '\t' || c == '\n') {
            text += static_cast<char>(c);
            ++p;
        } else if (c >= 0x80) {
            const std::size_t length = xmlCharacterLength(p, end);
            if (length == 0)
                return false;
            text.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            return false;   // '<', '>', a carriage return or a control character
        }
    }
    return true;
}

}  // namespace detail
}  // namespace ombrix
