/*
 * Parses the markup into a libxml2 tree, accepts it only when that tree is one attribute-free
 * element of character data, and copies the text out.
 */
#include "TextElementOracle.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

bool libxml2ReadsTextElement(const std::string& markup, std::string& text)
{
    // The tree would not show trailing whitespace or an XML declaration, so both are refused here;
    // the empty test must precede front() and back().
    if (markup.empty() || markup.front() != '<' || markup.back() != '>' || markup.find('\0') != std::string::npos ||
        (markup.size() > 1 && (markup[1] == '?' || markup[1] == '!')))
        return false;
    xmlDocPtr doc = xmlReadMemory(markup.data(), static_cast<int>(markup.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return false;
    const xmlNode* root = xmlDocGetRootElement(doc);
    // Sibling checks refuse comments beside the root, and ns is tested before href is read.
    bool ok = root != nullptr && doc->children == root && root->next == nullptr && root->ns != nullptr &&
              std::string(reinterpret_cast<const char*>(root->ns->href)) == "urn:ombrix:payload:text" &&
              std::string(reinterpret_cast<const char*>(root->name)) == "text" && root->properties == nullptr;
    for (const xmlNode* child = ok ? root->children : nullptr; child != nullptr; child = child->next)
        ok = ok && (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE);
    // A refusal leaves the caller's text untouched.
    if (ok) {
        xmlChar* content = xmlNodeGetContent(root);
        text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
    }
    xmlFreeDoc(doc);
    return ok;
}
