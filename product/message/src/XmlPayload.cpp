/*
 * Keeps one XML element as text, once create() has parsed it and checked its start tag.
 */
#include <ombrix/XmlPayload.h>

#include "XmlElementCheck.h"

boost::shared_ptr<XmlPayload> XmlPayload::create(const std::string& element, std::string& error)
{
    ombrix::detail::XmlDocument doc = ombrix::detail::parseSingleElement(element, error);
    if (!doc)
        return boost::shared_ptr<XmlPayload>();
    if (!ombrix::detail::outerElementTravelsIntact(xmlDocGetRootElement(doc.get()), error))
        return boost::shared_ptr<XmlPayload>();
    // The text is stored as given, not written anew from the tree, which is freed on return.
    return boost::shared_ptr<XmlPayload>(new XmlPayload(element));
}

XmlPayload::XmlPayload(const std::string& element) : m_element(element) {}

XmlPayload::~XmlPayload() = default;

const std::string& XmlPayload::element() const
{
    return m_element;
}
