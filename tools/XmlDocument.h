#ifndef RELAYGATE_TOOL_XML_DOCUMENT_H
#define RELAYGATE_TOOL_XML_DOCUMENT_H

#include <string>
#include <vector>

namespace relaygate {
namespace tool {

// The element of an XML file as an editor writes it: a byte order mark, an
// XML declaration, white space and comments around the element are taken
// off, since an XML payload is the element alone.  `removed` names what was
// taken off, in order ("a byte order mark", "an XML declaration", ...).
// Anything else around the element (a DOCTYPE, a processing instruction,
// text) is left for the payload's own check to refuse.
std::string elementOfDocument(const std::string& document, std::vector<std::string>& removed);

// What to do about a refused XML payload: the payload's reason followed by
// the fix, e.g. for text after the element "...; an XML payload is one
// element: put the rest inside it, or send the file as text with --file".
// `element` is what elementOfDocument left.
std::string xmlRefusalWithFix(const std::string& element, const std::string& reason);

}  // namespace tool
}  // namespace relaygate

#endif
