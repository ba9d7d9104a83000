/*
 * Rewrites text byte by byte; the backslash is doubled so that an escape can be told from the same
 * characters in the input.
 */
#include "TextEscape.h"

#include <cstdio>

namespace relaygate {
namespace tool {

std::string escapeControls(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char would pass the test for < 0x20 and UTF-8 bytes would be
    // escaped.
    for (unsigned char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

}  // namespace tool
}  // namespace relaygate
