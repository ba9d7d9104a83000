/*
 * Narrows the range from first to last over the document, front end before back end, and returns
 * what is left; a second function turns the refusal of that remainder into advice. Nothing is
 * parsed: both ends are matched as plain text, and what does not match stays in the result.
 */
#include "XmlDocument.h"

#include <algorithm>

namespace relaygate {
namespace tool {

namespace {

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// compare() throws when `at` is past the end, so callers keep it within the text; a text shorter
// than the prefix is just unequal.
bool startsWith(const std::string& text, std::size_t at, const char* prefix)
{
    return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

void note(std::vector<std::string>& removed, const std::string& what)
{
    // Each kind is named once, however many comments or stretches of white space are taken off.
    if (std::find(removed.begin(), removed.end(), what) == removed.end())
        removed.push_back(what);
}

}  // namespace

std::string elementOfDocument(const std::string& document, std::vector<std::string>& removed)
{
    std::size_t first = 0, last = document.size();
    if (startsWith(document, 0, "\xEF\xBB\xBF")) {
        first = 3;
        note(removed, "a byte order mark");
    }
    // The declaration is only one at the very start: "<?xml" and a space.
    if (startsWith(document, first, "<?xml") && first + 5 < last && isXmlSpace(document[first + 5])) {
        std::size_t end = document.find("?>", first);
        if (end != std::string::npos) {
            first = end + 2;
            note(removed, "an XML declaration");
        }
    }
    // White space and comments may alternate, so this repeats until neither is at the front. A
    // comment that never closes is left in place.
    for (;;) {
        std::size_t start = first;
        while (start < last && isXmlSpace(document[start]))
            ++start;
        if (start != first)
            note(removed, "white space before the element");
        first = start;
        if (!startsWith(document, first, "<!--"))
            break;
        // The search starts behind the four opening characters, so that the dashes of "<!-->" are
        // not taken for the closing ones too.
        std::size_t end = document.find("-->", first + 4);
        if (end == std::string::npos)
            break;
        first = end + 3;
        note(removed, "a comment before the element");
    }
    for (;;) {
        std::size_t end = last;
        while (end > first && isXmlSpace(document[end - 1]))
            --end;
        if (end != last)
            note(removed, "white space after the element");
        last = end;
        // A comment at the end: "-->" that closes a "<!--" which starts
        // after the element's last '>' (so it is not inside the element).
        if (last - first < 7 || document.compare(last - 3, 3, "-->") != 0)
            break;
        // The 7 above is the length of "<!---->", the shortest comment there is.
        std::size_t open = document.rfind("<!--", last - 3);
        if (open == std::string::npos || open <= first)
            break;
        // In "<a/><!-- x -->" open is 4, close is 3 and the first "--" after the opening is at 11,
        // which is last - 3, so last becomes 4. An earlier "--" would mean that the final "-->"
        // does not belong to this opening.
        std::size_t close = document.rfind('>', open);
        if (close == std::string::npos || close < first || document.find("--", open + 4) != last - 3)
            break;
        last = open;
        note(removed, "a comment after the element");
    }
    return document.substr(first, last - first);
}

std::string xmlRefusalWithFix(const std::string& element, const std::string& reason)
{
    // How the remainder begins is tested before the wording of the reason; when nothing fits, the
    // reason goes back unchanged.
    if (element.empty())
        return reason + "; the file holds no element";
    if (startsWith(element, 0, "<!DOCTYPE"))
        return reason + "; remove the <!DOCTYPE ...> declaration, a payload cannot refer to one";
    if (startsWith(element, 0, "<?"))
        return reason + "; remove the processing instruction (<?...?>) outside the element";
    if (reason.find("namespace") != std::string::npos)
        return reason + "; declare every prefix inside the element (xmlns:p=\"...\")";
    if (reason.find("text before") != std::string::npos || reason.find("text after") != std::string::npos ||
        reason.find("exactly one element") != std::string::npos || reason.find("Extra content") != std::string::npos)
        return reason + "; an XML payload is one element: put the rest inside it, or send the file as text with "
                        "--file";
    return reason;
}

}  // namespace tool
}  // namespace relaygate
