#include <ombrix/Serializer.h>

#include <cstring>
#include <utility>

#include <libxml/tree.h>

#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

#include "TextElement.h"
#include "XmlElementCheck.h"

namespace {

using ombrix::detail::kTextElementName;
using ombrix::detail::kTextNamespace;

bool isTextElement(const xmlNode* root)
{
    return root->ns != nullptr && root->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(root->ns->href), kTextNamespace) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(root->name), kTextElementName) == 0;
}

// The text element holds character data only; anything else in it is not
// something serialize wrote, and is refused rather than guessed at.  What
// the parser gives is already XML characters in valid UTF-8.
std::string textOf(const xmlNode* root, bool& isText)
{
    isText = false;
    if (root->properties != nullptr)
        return std::string();
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
        if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE)
            return std::string();
    }
    isText = true;
    xmlChar* content = xmlNodeGetContent(root);
    std::string text;
    if (content != nullptr) {
        text = reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    return text;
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
        return ombrix::detail::writeTextElement(text->text());
    if (const XmlPayload* xml = dynamic_cast<const XmlPayload*>(payload.get()))
        return xml->element();
    return std::string();
}

boost::shared_ptr<ISerializable> Serializer::deserialize(const std::string& text)
{
    // The text element as serialize writes it is read in one pass, which
    // checks it as XML and as UTF-8 on the way; any other markup is parsed.
    std::string quick;
    if (ombrix::detail::readWrittenTextElement(text, quick))
        return TextPayload::fromCheckedText(std::move(quick));

    std::string error;
    ombrix::detail::XmlDocument doc = ombrix::detail::parseSingleElement(text, error);
    if (!doc)
        return boost::shared_ptr<ISerializable>();
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (isTextElement(root)) {
        bool isText = false;
        std::string content = textOf(root, isText);
        if (!isText)
            return boost::shared_ptr<ISerializable>();
        return TextPayload::fromCheckedText(std::move(content));
    }
    if (!ombrix::detail::outerElementTravelsIntact(root, error))
        return boost::shared_ptr<ISerializable>();
    return boost::shared_ptr<ISerializable>(new XmlPayload(text));
}
