#ifndef RELAYGATED_SECURE_RANDOM_H
#define RELAYGATED_SECURE_RANDOM_H

#include <cstddef>
#include <string>

namespace relaygate {
namespace service {

// `bytes` bytes from the operating system's random source, as lower-case
// hex.  Throws std::runtime_error if the source fails.
std::string randomHex(std::size_t bytes);

// Equality whose time depends only on the lengths, not on where the texts
// differ; for secrets.
bool constantTimeEqual(const std::string& a, const std::string& b);

}  // namespace service
}  // namespace relaygate

#endif
