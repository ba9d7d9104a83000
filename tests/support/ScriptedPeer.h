#ifndef RELAYGATE_TESTS_SCRIPTED_PEER_H
#define RELAYGATE_TESTS_SCRIPTED_PEER_H

// A loopback HTTP server thread that stands in for the dispatcher service:
// it records every request and answers with canned replies, for the cases a
// real service never produces.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace relaygate {
namespace testing {

struct RecordedRequest {
    std::string head;                            // request line and header lines, as sent
    std::string method;
    std::string path;
    std::string soapAction;                      // without the quotes
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::size_t connection = 0;                  // 1-based index of the TCP connection

    // Local name of the first element inside the SOAP Body ("SendMessage").
    std::string operation() const;
    // Text of the first element with this local name anywhere in the body
    // ("Token" gives the first ns3:Token); empty when absent.
    std::string elementText(const std::string& localName) const;
};

struct CannedReply {
    int httpStatus = 200;
    std::string body;                // the whole reply body (usually an envelope)
    std::string raw;                 // when set: written as is, HTTP head included
    bool closeAfter = false;         // close the connection after the reply
    bool dropWithoutReply = false;   // close the connection without answering
    std::chrono::milliseconds delay{0};
    // When set, the reply goes out one byte at a time with this pause
    // before each byte.
    std::chrono::milliseconds trickle{0};
    // When set, `filler` is written after the reply again and again, with
    // `fillerPause` before each, until the client goes or the peer stops:
    // a reply that never ends.
    std::string filler;
    std::chrono::milliseconds fillerPause{0};

    // A SOAP 1.1 envelope binding SOAP-ENV, ns1 and ns3 (the contract's
    // URIs) around `bodyContent`.
    static CannedReply envelope(const std::string& bodyContent);
    // A SOAP 1.1 Fault with the given faultcode text ("SOAP-ENV:Client").
    static CannedReply fault(const std::string& faultcode, const std::string& faultstring = "refused");
};

class ScriptedPeer {
public:
    using Handler = std::function<CannedReply(const RecordedRequest&)>;

    ScriptedPeer();                          // listens on 127.0.0.1, any free port
    explicit ScriptedPeer(Handler handler);
    ~ScriptedPeer();

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    unsigned short port() const;
    std::string endpoint() const;            // "http://127.0.0.1:<port>/Relaygate"

    // Queued replies answer requests in order; once they are used up the
    // handler answers; without a handler an empty 500 reply is sent.
    void enqueue(CannedReply reply);
    void setHandler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> operations() const;
    std::size_t connectionCount() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Stops listening and closes every connection, as a dead service would.
    void stop();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace testing
}  // namespace relaygate

#endif
