/*
 * Frames a body as an HTTP/1.1 chunked message, with the given head in front.
 */
#include "ChunkedMessage.h"

#include <cstdio>

namespace relaygate {
namespace testing {

std::string chunkedMessage(const std::string& head, const std::string& body, std::size_t chunkSize)
{
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    // Five bytes in chunks of 2 give sizes 2, 2, 1; chunkSize must exceed zero.
    for (std::size_t at = 0; at < body.size(); at += chunkSize) {
        const std::string piece = body.substr(at, chunkSize);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace testing
}  // namespace relaygate
