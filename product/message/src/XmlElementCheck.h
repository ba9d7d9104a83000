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

}  // namespace detail
}  // namespace ombrix

#endif
