#ifndef OMBRIX_SERIALIZER_H
#define OMBRIX_SERIALIZER_H

#include <string>

#include <boost/shared_ptr.hpp>

#include <ombrix/ISerializable.h>
#include <ombrix/MessageExport.h>

// Turns payloads into XML text and back.  Both operations may be called from
// several threads at once.
//
// An XmlPayload is written as its element; a TextPayload as
// <t:text xmlns:t="urn:ombrix:payload:text">escaped text</t:text>.  Reading
// parses the element, so any equivalent markup (other prefixes, quoting or
// character references) rebuilds the same payload.
class OMBRIX_MESSAGE_API Serializer {
public:
    static Serializer* getInstance();

    virtual ~Serializer();

    // One self-contained XML element; empty text for an empty pointer or a
    // payload kind this serializer does not know.
    virtual std::string serialize(boost::shared_ptr<ISerializable> payload);

    // The payload rebuilt from serialize's text (a TextPayload for the text
    // element, an XmlPayload for any other element); empty for text that is
    // not one well-formed element.
    virtual boost::shared_ptr<ISerializable> deserialize(const std::string& text);

protected:
    Serializer();
};

#endif
