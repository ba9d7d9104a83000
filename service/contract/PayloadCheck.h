#ifndef RELAYGATED_PAYLOAD_CHECK_H
#define RELAYGATED_PAYLOAD_CHECK_H

#include <string>

class ns3__LocalMessageType;

namespace relaygate {
namespace service {

// gSOAP hands a literal payload back with attribute values unescaped, so a
// payload whose attributes held character references ("&quot;", "&lt;")
// comes out as markup that is no longer well-formed.  Such a payload would
// break the receiver's reply, so it is refused instead of forwarded.
// Markup that is only white space passes: it stands for no element.
// An element that holds only character data has its text checked without
// the parser; any other markup is parsed whole.
bool isWellFormedElement(const std::string& markup);
// The same verdict from libxml2 parsing the whole markup, always.
bool isWellFormedElementByParser(const std::string& markup);

// The check of every message before it is routed, on the message as the
// service read it: no payload element, an empty one, or well-formed markup.
bool carriesPayloadUnchanged(const ns3__LocalMessageType& message);

// Sets the XML parser up; call once before any thread uses the check.
void initPayloadCheck();

}  // namespace service
}  // namespace relaygate

#endif
