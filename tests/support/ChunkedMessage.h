#ifndef RELAYGATE_TESTS_CHUNKED_MESSAGE_H
#define RELAYGATE_TESTS_CHUNKED_MESSAGE_H

#include <cstddef>
#include <string>

namespace relaygate {
namespace testing {

// An HTTP message with chunked transfer: `head` (the start line and the
// headers, each ending in CRLF, without the blank line), then
// "Transfer-Encoding: chunked" and `body` in chunks of `chunkSize` bytes
// (the last one shorter), then the last chunk.
std::string chunkedMessage(const std::string& head, const std::string& body, std::size_t chunkSize);

}  // namespace testing
}  // namespace relaygate

#endif
