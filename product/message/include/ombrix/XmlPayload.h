#ifndef OMBRIX_XML_PAYLOAD_H
#define OMBRIX_XML_PAYLOAD_H

#include <string>

#include <boost/shared_ptr.hpp>

#include <ombrix/ISerializable.h>

// A payload that is exactly one self-contained, namespace-well-formed XML
// element, carried as its markup.  Anything else is refused when the payload
// is made, so a payload can never break the message that carries it.  The
// attribute values and namespace URIs of the outer element must not hold
// '&', '<', '"' or an escaped tab or line break: SOAP stacks rebuild the
// outer start tag without escaping them again (inner elements may hold
// anything).
class OMBRIX_MESSAGE_API XmlPayload : public ISerializable {
public:
    // Empty pointer and a reason in `error` when `element` is not one
    // well-formed element (no text or second element around it, every
    // prefix declared inside it).
    static boost::shared_ptr<XmlPayload> create(const std::string& element, std::string& error);

    ~XmlPayload() override;

    const std::string& element() const;

private:
    friend class Serializer;
    explicit XmlPayload(const std::string& element);
    std::string m_element;
};

#endif
