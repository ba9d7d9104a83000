/*
 * Admits a payload when it is a single XML element with nothing around it. parseSingleElement()
 * tests the raw text first, then parses it with libxml2 and looks at the tree, since some faults
 * show in one form and not in the other. outerElementTravelsIntact() is a separate step on the
 * root of such a tree and judges the values of its start tag. Both give the reason for a refusal
 * in `error` and leave it alone on success.
 */
#include "XmlElementCheck.h"

#include <climits>
#include <cstring>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

namespace ombrix {
namespace detail {

namespace {

void initialiseParserOnce()
{
    // libxml2 must be initialised once, before any two threads parse.
    static std::once_flag once;
    // A thread that arrives during the first call waits until it has finished.
    std::call_once(once, [] { xmlInitParser(); });
}

std::string describeLastError(xmlParserCtxt* ctxt)
{
    // The error belongs to the context, so its message is copied before the context is freed.
    const xmlError* last = &ctxt->lastError;
    if (last->message == nullptr)
        return "unknown parser error";
    std::string message(last->message);
    // libxml2 ends its messages with a line break, which would split the reason.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    if (last->line > 0)
        message += " (line " + std::to_string(last->line) + ")";
    return message;
}

bool travelsIntact(const xmlChar* value)
{
    // Values are tested as decoded: a&lt;b arrives as a<b and is refused. The parser turns a raw
    // tab or line break in an attribute into a space, so one found here was written as a reference
    // such as &#9;.
    return value == nullptr || std::strpbrk(reinterpret_cast<const char*>(value), "&<\"\t\n\r") == nullptr;
}

// The first value of the start tag that would not travel intact, named;
// empty when there is none.
std::string findFragileAttribute(const xmlNode* root)
{
    // libxml2 keeps namespace declarations in a list of their own, apart from the attributes, so
    // both lists must be walked.
    for (const xmlNs* ns = root->nsDef; ns != nullptr; ns = ns->next) {
        if (!travelsIntact(ns->href))
            return "namespace declaration" + (ns->prefix != nullptr
                                                  ? std::string(" of prefix ") +
                                                        reinterpret_cast<const char*>(ns->prefix)
                                                  : std::string(" of the default namespace"));
    }
    for (const xmlAttr* attr = root->properties; attr != nullptr; attr = attr->next) {
        // This returns a fresh copy, which is freed before the early return below.
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
        const bool intact = travelsIntact(value);
        xmlFree(value);
        if (!intact)
            return std::string("attribute ") + reinterpret_cast<const char*>(attr->name);
    }
    return std::string();
}

struct ParserContextFree {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

}  // namespace

XmlDocument parseSingleElement(const std::string& text, std::string& error)
{
    initialiseParserOnce();

    if (text.empty()) {
        error = "the payload is empty; it must be one XML element";
        return nullptr;
    }
    if (text.find('\0') != std::string::npos) {
        error = "the payload contains a zero byte";
        return nullptr;
    }
    // Checked before parsing, because the parser itself accepts blanks,
    // comments, processing instructions and a DOCTYPE around the element.
    if (text.front() != '<') {
        error = "text before the element; the payload must begin with its start tag";
        return nullptr;
    }
    // A lone "<" passes here and fails the next test, as its last character is not '>'.
    if (text.size() > 1 && (text[1] == '?' || text[1] == '!')) {
        error = "an XML declaration, DOCTYPE, comment or processing instruction "
                "before the element is not allowed";
        return nullptr;
    }
    // A trailing comment also ends in '>': "<a/><!--x-->" gets past this test and is caught by the
    // look at the tree below.
    if (text.back() != '>') {
        error = "text after the element; the payload must end with its end tag";
        return nullptr;
    }
    // The parser takes the size as an int, so the cast below needs this bound.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        error = "the payload is too large";
        return nullptr;
    }

    std::unique_ptr<xmlParserCtxt, ParserContextFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) {
        error = "out of memory while parsing the payload";
        return nullptr;
    }
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_HUGE: entities stay
    // unexpanded and libxml2's size and depth limits stay in force.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    XmlDocument doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                      "UTF-8", options));
    if (!doc || !ctxt->wellFormed) {
        error = "the payload is not well-formed XML: " + describeLastError(ctxt.get());
        return nullptr;
    }
    // An undeclared prefix, as in <p:a/>, is a namespace error that leaves wellFormed set, hence a
    // test of its own.
    if (!ctxt->nsWellFormed) {
        error = "the payload is not namespace-well-formed: " + describeLastError(ctxt.get());
        return nullptr;
    }
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        error = "a DOCTYPE is not allowed in a payload";
        return nullptr;
    }
    // Comments and processing instructions after the element are its siblings in the tree, so a
    // `next` node means that something follows it.
    xmlNode* first = doc->children;
    if (first == nullptr || first->type != XML_ELEMENT_NODE || first->next != nullptr) {
        error = "the payload must be exactly one element, with no comment or "
                "processing instruction after it";
        return nullptr;
    }
    // Ownership passes to the caller; nodes taken from the tree are valid while this pointer
    // lives.
    return doc;
}

bool outerElementTravelsIntact(const xmlNode* root, std::string& error)
{
    const std::string fragile = findFragileAttribute(root);
    if (fragile.empty())
        return true;
    // `fragile` completes the sentence, as in "the attribute title of the outer element holds
    // ...".
    error = "the " + fragile +
            " of the outer element holds '&', '<', '\"' or an escaped tab or line break, which do not "
            "survive being carried as markup; put such values inside the element";
    return false;
}

}  // namespace detail
}  // namespace ombrix
