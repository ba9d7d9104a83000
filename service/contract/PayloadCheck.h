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
bool isWellFormedElement(const std::string& markup);

// The check of every message before it is routed, on the message as the
// service read it: no payload element, an empty one, or well-formed markup.
bool carriesPayloadUnchanged(const ns3__LocalMessageType& message);

// Sets the XML parser up; call once before any thread uses the check.
void initPayloadCheck();

}  // namespace service
}  // namespace relaygate

#endif
