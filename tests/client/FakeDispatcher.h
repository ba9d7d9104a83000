#ifndef RELAYGATE_TESTS_CLIENT_FAKE_DISPATCHER_H
#define RELAYGATE_TESTS_CLIENT_FAKE_DISPATCHER_H

// A dispatcher service made of a scripted peer: it answers every operation
// the way a well-behaved service would unless a test scripts other replies
// for an operation, and it records when each request came.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedPeer.h"

namespace relaygate {
namespace testing {

struct TimedRequest {
    RecordedRequest request;
    std::chrono::steady_clock::time_point at;
};

class FakeDispatcher {
public:
    // Tokens are issued as <prefix>1, <prefix>2, ...
    explicit FakeDispatcher(std::string tokenPrefix = "token-");
    ~FakeDispatcher();

    FakeDispatcher(const FakeDispatcher&) = delete;
    FakeDispatcher& operator=(const FakeDispatcher&) = delete;

    unsigned short port() const { return m_peer.port(); }
    ScriptedPeer& peer() { return m_peer; }

    // The next requests of `operation` ("SendMessage") get these replies, in
    // order, before the default answers take over again.
    void script(const std::string& operation, CannedReply reply);

    // The path that GetAuthChallenge names (default: empty).
    void setChallengePath(const std::string& path);

    // Idle GetMessage polls are held this long, like a service's poll hold.
    void setPollHold(std::chrono::milliseconds hold);

    // The token that the n-th BeginSession issues.
    std::string tokenOf(std::size_t session) const { return m_tokenPrefix + std::to_string(session); }

    std::vector<TimedRequest> requests() const;
    // The operations in arrival order, GetMessage polls left out.
    std::vector<std::string> clientOperations() const;
    std::vector<TimedRequest> requestsOf(const std::string& operation) const;
    std::size_t count(const std::string& operation) const;
    // The text of `localName` in the last request of `operation`; "<none>"
    // when that operation never came.
    std::string lastField(const std::string& operation, const std::string& localName) const;
    // Waits until `operation` has come `n` times.
    bool waitFor(const std::string& operation, std::size_t n, std::chrono::milliseconds timeout) const;

    // Replies of the contract, for scripting.
    static CannedReply errorCodeReply(const std::string& operation, int code);
    static CannedReply challengeReply(const std::string& path, int code = 0);
    static CannedReply tokenReply(const std::string& token);
    static CannedReply messageReply(const std::string& token, const std::string& topic, const std::string& type);
    static CannedReply emptyPollReply();

private:
    CannedReply answer(const RecordedRequest& request);
    CannedReply defaultAnswer(const std::string& operation);

    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<CannedReply>> m_scripts;
    std::vector<TimedRequest> m_requests;
    std::string m_challengePath;
    std::chrono::milliseconds m_pollHold{50};
    std::size_t m_sessions = 0;
    const std::string m_tokenPrefix;
    ScriptedPeer m_peer;
};

}  // namespace testing
}  // namespace relaygate

#endif
