#include <ombrix/Serializer.h>

#include <cstring>

#include <libxml/tree.h>

#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

#include "XmlElementCheck.h"

namespace {

const char kTextNamespace[] = "urn:ombrix:payload:text";
const char kTextElementName[] = "text";
const char kTextStartTag[] = "<t:text xmlns:t=\"urn:ombrix:payload:text\">";
const char kTextEndTag[] = "</t:text>";
const char kEmptyTextElement[] = "<t:text xmlns:t=\"urn:ombrix:payload:text\"/>";

std::string serializeText(const std::string& text)
{
    if (text.empty())
        return kEmptyTextElement;
    std::string out(kTextStartTag);
    out.reserve(out.size() + text.size() + sizeof kTextEndTag);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // A literal CR would come back as LF from any XML parser.
        case '\r': out += "&#13;"; break;
        default: out += c; break;
        }
    }
    out += kTextEndTag;
    return out;
}

bool isTextElement(const xmlNode* root)
{
    return root->ns != nullptr && root->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(root->ns->href), kTextNamespace) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(root->name), kTextElementName) == 0;
}

// The text element holds character data only; anything else in it is not
// something serialize wrote, and is refused rather than guessed at.
boost::shared_ptr<ISerializable> rebuildText(const xmlNode* root)
{
    if (root->properties != nullptr)
        return boost::shared_ptr<ISerializable>();
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
        if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE)
            return boost::shared_ptr<ISerializable>();
    }
    xmlChar* content = xmlNodeGetContent(root);
    std::string text;
    if (content != nullptr) {
        text = reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    std::string ignored;
    return TextPayload::create(text, ignored);
}

}  // namespace

Serializer* Serializer::getInstance()
{
    // Never freed: payloads may be (de)serialised while the process exits.
    static Serializer* const instance = new Serializer();
    return instance;
}

Serializer::Serializer() = default;

Serializer::~Serializer() = default;

std::string Serializer::serialize(boost::shared_ptr<ISerializable> payload)
{
    if (!payload)
        return std::string();
    if (const TextPayload* text = dynamic_cast<const TextPayload*>(payload.get()))
        return serializeText(text->text());
    if (const XmlPayload* xml = dynamic_cast<const XmlPayload*>(payload.get()))
        return xml->element();
    return std::string();
}

boost::shared_ptr<ISerializable> Serializer::deserialize(const std::string& text)
{
    std::string error;
    ombrix::detail::XmlDocument doc = ombrix::detail::parseSingleElement(text, error);
    if (!doc)
        return boost::shared_ptr<ISerializable>();
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (isTextElement(root))
        return rebuildText(root);
    return XmlPayload::create(text, error);
}
