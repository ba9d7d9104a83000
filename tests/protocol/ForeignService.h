#ifndef RELAYGATE_TESTS_PROTOCOL_FOREIGN_SERVICE_H
#define RELAYGATE_TESTS_PROTOCOL_FOREIGN_SERVICE_H

// A fake dispatcher service run by another user (python3 under a throw-away
// user): it listens on a port of 127.0.0.1, answers every request it gets
// with a forged message, and records each connection and every byte that
// arrived on it.  Needs root, like ThrowawayUser.

#include <chrono>
#include <cstddef>
#include <string>

#include "ThrowawayUser.h"

namespace relaygate {
namespace testing {

class ForeignService {
public:
    // Starts the service as `user` on a free port and returns once it
    // listens.  Throws std::runtime_error when it does not come up.
    explicit ForeignService(ThrowawayUser& user);
    ~ForeignService();

    ForeignService(const ForeignService&) = delete;
    ForeignService& operator=(const ForeignService&) = delete;

    unsigned short port() const { return m_port; }
    std::string endpoint() const;

    // Connections accepted so far, connections ended so far, and the bytes
    // that arrived on the ended ones.
    std::size_t accepted() const;
    std::size_t ended() const;
    std::size_t bytesReceived() const;

    // Waits until `count` connections have ended.
    bool waitForEnded(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until at least `count` connections have ended and none that
    // was accepted is still open.
    bool waitUntilAllEnded(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    std::string log() const;

    std::string m_dir;
    unsigned short m_port;
};

}  // namespace testing
}  // namespace relaygate

#endif
