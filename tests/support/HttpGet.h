#ifndef RELAYGATE_TESTS_HTTP_GET_H
#define RELAYGATE_TESTS_HTTP_GET_H

#include <string>

namespace relaygate {
namespace testing {

// GET http://127.0.0.1:<port><path> (HTTP/1.0, read to the close).  The
// body of a 200 answer; false and a reason otherwise.
bool httpGet(unsigned short port, const std::string& path, std::string& body, std::string& error);

}  // namespace testing
}  // namespace relaygate

#endif
