#ifndef OMBRIX_MESSAGE_XML_ELEMENT_CHECK_H
#define OMBRIX_MESSAGE_XML_ELEMENT_CHECK_H

#include <memory>
#include <string>

#include <libxml/tree.h>

namespace ombrix {
namespace detail {

struct XmlDocumentFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocumentFree>;

// Parses `text` as exactly one self-contained, namespace-well-formed element
// and nothing around it.  The network, DTDs and entity expansion stay off.
// Null and a reason in `error` for anything else.
XmlDocument parseSingleElement(const std::string& text, std::string& error);

// SOAP stacks that carry an element as literal XML (gSOAP among them) write
// its outer start tag anew from the decoded attribute values, without
// escaping them again; inner markup is copied as it is.  False, with a
// reason in `error`, when a value of `root`'s own start tag would come out
// broken or changed.
bool outerElementTravelsIntact(const xmlNode* root, std::string& error);

}  // namespace detail
}  // namespace ombrix

#endif
