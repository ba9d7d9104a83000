#ifndef RELAYGATED_REQUEST_SCREEN_H
#define RELAYGATED_REQUEST_SCREEN_H

#include <cstddef>
#include <string>
#include <string_view>

namespace relaygate {
namespace service {

// Limits a request body must keep before the XML reader sees it.  The
// reader's cost grows with the square of the attributes of one element and
// of the namespace declarations in scope, so a few kilobytes could keep it
// busy for seconds; no request of the contract comes near these.
struct MarkupLimits {
    std::size_t attributesPerElement = 64;
    std::size_t namespaceDeclarations = 256;   // in the whole body
};

// One linear pass over the XML of a request body.  False, with a reason,
// when an element carries too many attributes, the body declares too many
// namespaces, or a reference names an entity XML does not define (the
// reader would turn it into a replacement character instead of refusing
// it).  Markup that is malformed otherwise is left to the reader.
bool screenRequestBody(std::string_view xml, const MarkupLimits& limits, std::string& reason);

}  // namespace service
}  // namespace relaygate

#endif
