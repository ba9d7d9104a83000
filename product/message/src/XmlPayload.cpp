#include <ombrix/XmlPayload.h>

#include <cstring>

#include <libxml/tree.h>

#include "XmlElementCheck.h"

namespace {

bool travelsIntact(const xmlChar* value)
{
    return value == nullptr || std::strpbrk(reinterpret_cast<const char*>(value), "&<\"\t\n\r") == nullptr;
}

// SOAP stacks that carry an element as literal XML (gSOAP among them) write
// its outer start tag anew from the decoded attribute values, without
// escaping them again; inner markup is copied as it is.  Values that would
// come out broken or changed are refused here, while the host can still be
// told.
std::string findFragileAttribute(const xmlNode* root)
{
    for (const xmlNs* ns = root->nsDef; ns != nullptr; ns = ns->next) {
        if (!travelsIntact(ns->href))
            return "namespace declaration" + (ns->prefix != nullptr
                                                  ? std::string(" of prefix ") +
                                                        reinterpret_cast<const char*>(ns->prefix)
                                                  : std::string(" of the default namespace"));
    }
    for (const xmlAttr* attr = root->properties; attr != nullptr; attr = attr->next) {
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
        const bool intact = travelsIntact(value);
        xmlFree(value);
        if (!intact)
            return std::string("attribute ") + reinterpret_cast<const char*>(attr->name);
    }
    return std::string();
}

}  // namespace

boost::shared_ptr<XmlPayload> XmlPayload::create(const std::string& element, std::string& error)
{
    ombrix::detail::XmlDocument doc = ombrix::detail::parseSingleElement(element, error);
    if (!doc)
        return boost::shared_ptr<XmlPayload>();
    const std::string fragile = findFragileAttribute(xmlDocGetRootElement(doc.get()));
    if (!fragile.empty()) {
        error = "the " + fragile +
                " of the outer element holds '&', '<', '\"' or an escaped tab or line break, which do not "
                "survive being carried as markup; put such values inside the element";
        return boost::shared_ptr<XmlPayload>();
    }
    return boost::shared_ptr<XmlPayload>(new XmlPayload(element));
}

XmlPayload::XmlPayload(const std::string& element) : m_element(element) {}

XmlPayload::~XmlPayload() = default;

const std::string& XmlPayload::element() const
{
    return m_element;
}
