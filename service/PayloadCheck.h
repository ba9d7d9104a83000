#ifndef RELAYGATED_PAYLOAD_CHECK_H
#define RELAYGATED_PAYLOAD_CHECK_H

#include <string>

namespace relaygate {
namespace service {

// gSOAP hands a literal payload back with attribute values unescaped, so a
// payload whose attributes held character references ("&quot;", "&lt;")
// comes out as markup that is no longer well-formed.  Such a payload would
// break the receiver's reply, so it is refused instead of forwarded.
// Markup that is only white space passes: it stands for no element.
bool isWellFormedElement(const std::string& markup);

// Sets the XML parser up; call once before any thread uses the check.
void initPayloadCheck();

}  // namespace service
}  // namespace relaygate

#endif
