// A measuring loop, not a test.  Run it under strace -c or perf stat to
// count what one call costs:
//   relaygate_post_loop post N   postMessage through the library to a real
//                                relaygated
//   relaygate_post_loop raw N    the same request bytes to that relaygated
//                                over a bare kept-alive HTTP connection
//   relaygate_post_loop bare N   those bytes to a minimal in-process HTTP
//                                server that answers with canned bytes
//   relaygate_post_loop call N   a SendMessage call of the library to that
//                                minimal server: the library's own cost
// Each prints the time per call and the process's resident size.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "ContractNamespaces.h"
#include "client/RelaygateBootstrap.h"
#include "mapping/MessageMapping.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"

#include "RelaygatedProcess.h"
#include "TestEnvironment.h"

namespace {

// Measures the mean time of one SendMessage along four routes, so that the cost of the library,
// the service and the bare connection can be told apart by comparing them. The post and raw modes
// start a relaygated in a test environment, initialise the library and make one untimed post
// first; raw then replays a request captured from the library with the session's token. The bare
// and call modes talk to a small server on a thread of this process instead. Set-up stays outside
// the timed loops, which send one request at a time and stop at the first failure. The exit code
// is 0 after a full run, 1 after a failure and 2 for wrong arguments.
const char* const kDomain = "postloop";

// Each message gets a session id of its own, so the loops build one before the clock starts and
// send it again and again. The payload is a text of 256 characters.
boost::shared_ptr<LocalMessage> makeMessage()
{
    CommonMessageProperties properties;
    properties.messageType = "loop.sample";
    properties.targetTopic = "loop.topic";
    properties.replyTopic = "loop.reply";
    properties.sessionId = UUId::generate();
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    std::string error;
    message->setPayload(TextPayload::create(std::string(256, 'x'), error));
    return message;
}

// Takes the figure from the VmRSS line of /proc: atol skips the blanks after the six characters of
// the label and stops at the unit, so a line with 5120 kB gives 5120. Without such a line, or when
// the file cannot be opened, the result is -1.
long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Returns a connected descriptor that the caller closes, or -1.
int connectTo(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, the kernel may hold back a small segment until earlier data is acknowledged,
    // and the loop would time that wait.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one HTTP request (head and Content-Length body) from fd.
std::string readRequest(int fd)
{
    // Grows over as many reads as it takes, since TCP may split the head or the body anywhere.
    std::string data;
    char chunk[65536];
    for (;;) {
        const std::size_t headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::size_t at = data.find("Content-Length: ");
            // 16 is the length of the searched header name with its colon and blank. With the head
            // ending at 200 and a length of 900, the request is whole at 200 + 4 + 900 = 1104
            // bytes; without the header it ends with the head.
            const std::size_t length = at == std::string::npos ? 0 : std::strtoul(data.c_str() + at + 16, nullptr, 10);
            if (data.size() >= headEnd + 4 + length)
                return data.substr(0, headEnd + 4 + length);
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A connection that ends before the request is whole gives an empty string, which
        // rawLoop() reports as nothing captured.
        if (n <= 0)
            return std::string();
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

// The exact bytes the library sends for one SendMessage with the session's
// token, captured on a listener of our own.
std::string captureRequest(const std::string& token)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one on bind and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/Relaygate";

    std::string captured;
    // The call below blocks until its connection is answered or closed, so accepting and reading
    // need a thread of their own.
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        captured = readRequest(fd);
        ::close(fd);
    });
    struct soap* soap = relaygate::newDispatcherContext();
    relaygate::setCallLimits(soap, 5, 5);
    boost::shared_ptr<ns3__LocalMessageType> wire = toWireMessage(makeMessage(), token, soap);
    _ns1__SendMessage request;
    request.Request = wire.get();
    _ns1__SendMessageResponse response;
    // The listener closes without a reply, so this call is not expected to succeed. Its status is
    // left aside because only the bytes it sent matter.
    soap_call___ns1__SendMessage(soap, endpoint.c_str(), &request, &response);
    // The thread writes the captured string, so it may be read only after this join.
    server.join();
    // The wire message was made with this context and is let go while the context still exists. It
    // also had to outlive the call, as the request holds just a plain pointer to it.
    wire.reset();
    relaygate::freeDispatcherContext(soap);
    ::close(listener);
    return captured;
}

// The mean is taken in floating point, so 1500 microseconds over 1000 calls give 1.5 and not 1.
double microsecondsSince(std::chrono::steady_clock::time_point start, long calls)
{
    const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
    return elapsed.count() / static_cast<double>(calls);
}

// Answers every request on one kept-alive connection with the same
// SendMessage reply, as fast as it can.
class MinimalServer {
public:
    MinimalServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        // Started last, when the socket is listening and the port is known: a client can connect
        // as soon as the constructor returns.
        m_thread = std::thread([this] { serve(); });
    }
    ~MinimalServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        // The shutdown makes a waiting accept fail, which ends serve(). A thread still serving a
        // connection gets there only after that connection ends, so clients have to close theirs
        // first. The listener is closed after the join, so that the thread never uses a descriptor
        // number that was given out again.
        m_thread.join();
        ::close(m_listener);
    }
    unsigned short port() const { return m_port; }

private:
    void serve()
    {
        // Built once, before the first connection, so that answering a request costs little more
        // than the send.
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope"
            " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE
            "\" xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\"><SOAP-ENV:Body><ns1:SendMessageResponse><ns1:Response>"
            "<ns3:ErrorCode>0</ns3:ErrorCode></ns1:Response></ns1:SendMessageResponse></SOAP-ENV:Body>"
            "</SOAP-ENV:Envelope>\n";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
        for (;;) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Belongs to one connection and carries over bytes that arrived beyond the end of a
            // request.
            std::string pending;
            char chunk[65536];
            for (;;) {
                const std::size_t headEnd = pending.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    const std::size_t at = pending.find("Content-Length: ");
                    const std::size_t length =
                        at == std::string::npos ? 0 : std::strtoul(pending.c_str() + at + 16, nullptr, 10);
                    if (pending.size() >= headEnd + 4 + length) {
                        // Removes just the request being answered: of 1500 pending bytes with a
                        // request of 1104, 396 stay as the start of the next.
                        pending.erase(0, headEnd + 4 + length);
                        // MSG_NOSIGNAL turns a write to a closed connection into an error return;
                        // the default signal would end the whole process.
                        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                            break;
                        // Looks at the leftover bytes again before reading, because a recv with a
                        // whole request already pending could wait for ever.
                        continue;
                    }
                }
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                pending.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(fd);
        }
    }

    int m_listener;
    unsigned short m_port;
    std::thread m_thread;
};

// Times the library's share: turning the message into its wire form, writing it, and reading the
// reply, with a server that does next to no work.
int callLoop(long calls, unsigned short port)
{
    struct soap* soap = relaygate::newDispatcherContext();
    relaygate::setCallLimits(soap, 5, 5);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/Relaygate";
    boost::shared_ptr<LocalMessage> message = makeMessage();
    const long before = residentKilobytes();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        // Made anew for every call because the conversion is part of the cost being measured.
        boost::shared_ptr<ns3__LocalMessageType> wire = toWireMessage(message, "token", soap);
        _ns1__SendMessage request;
        request.Request = wire.get();
        _ns1__SendMessageResponse response;
        const int status = soap_call___ns1__SendMessage(soap, endpoint.c_str(), &request, &response);
        // Done on every round, before the status is looked at, so that memory of finished calls
        // does not pile up and distort the resident size printed at the end.
        relaygate::releaseCallMemory(soap);
        if (status != SOAP_OK) {
            std::fprintf(stderr, "post-loop: call %ld failed with %d\n", i, status);
            return 1;
        }
    }
    // Taken before the resident size is read, so that reading /proc is not counted.
    const double perCall = microsecondsSince(start, calls);
    std::printf("call: %ld calls, %.1f us per call, RSS %ld kB before, %ld kB after\n", calls, perCall, before,
                residentKilobytes());
    relaygate::freeDispatcherContext(soap);
    return 0;
}

// Uses the dispatcher that main() has already posted through once, so the work of a first post is
// not in the mean.
int postLoop(long calls)
{
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    boost::shared_ptr<LocalMessage> message = makeMessage();
    const long before = residentKilobytes();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        if (dispatcher->postMessage(message) != MessageDispatcher::Success) {
            std::fprintf(stderr, "post-loop: post %ld failed\n", i);
            return 1;
        }
    }
    const double perCall = microsecondsSince(start, calls);
    std::printf("post: %ld calls, %.1f us per call, RSS %ld kB before, %ld kB after\n", calls, perCall, before,
                residentKilobytes());
    return 0;
}

int rawLoop(long calls, unsigned short port, const char* name, const std::string& token)
{
    // Captured once, before connecting and before the clock starts. In the loop the same bytes go
    // out each time, with no library code involved.
    const std::string request = captureRequest(token);
    if (request.empty()) {
        std::fprintf(stderr, "post-loop: no request captured\n");
        return 1;
    }
    const int fd = connectTo(port);
    if (fd < 0) {
        std::fprintf(stderr, "post-loop: cannot connect\n");
        return 1;
    }
    std::string reply;
    char chunk[65536];
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return 1;
        // No request is sent until the reply to the one before is whole, so clearing the buffer
        // here loses nothing that a later round needs.
        reply.clear();
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                std::fprintf(stderr, "post-loop: the service closed the connection\n");
                return 1;
            }
            reply.append(chunk, static_cast<std::size_t>(n));
            const std::size_t headEnd = reply.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                continue;
            const std::size_t at = reply.find("Content-Length: ");
            const std::size_t length = at == std::string::npos ? 0 : std::strtoul(reply.c_str() + at + 16, nullptr, 10);
            // Leaves the reading loop once the head, its blank line and the announced body are
            // there; a head of 150 bytes with a body of 400 needs 554.
            if (reply.size() >= headEnd + 4 + length)
                break;
        }
    }
    const double perCall = microsecondsSince(start, calls);
    ::close(fd);
    std::printf("%s: %ld calls, %.1f us per call, request %zu bytes\n", name, calls, perCall, request.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Any other number of arguments leaves the mode empty, which the check below turns into the
    // usage message.
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "post" && mode != "raw" && mode != "bare" && mode != "call") {
        std::fprintf(stderr, "usage: %s post|raw|bare|call CALLS\n", argv[0]);
        return 2;
    }
    const long calls = std::atol(argv[2]);
    if (mode == "bare" || mode == "call") {
        MinimalServer server;
        // The loop runs to its end before the server is destroyed, as the return value is computed
        // first and the destructor follows.
        return mode == "bare" ? rawLoop(calls, server.port(), "bare", "token") : callLoop(calls, server.port());
    }
    relaygate::testing::TestEnvironment environment;
    const unsigned short port = relaygate::testing::TestEnvironment::freePort();
    // Written before the service starts under the same domain name, so that the chosen port is in
    // the configuration by then.
    environment.writeConfig(kDomain, {{"Relaygate/ListeningPort", std::to_string(port)}});
    // Declared outside the try block so that the service runs until main() returns, and after the
    // environment, so that it is destroyed first.
    std::unique_ptr<relaygate::testing::RelaygatedProcess> service;
    try {
        service.reset(new relaygate::testing::RelaygatedProcess(kDomain));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "post-loop: cannot start relaygated: %s\n", e.what());
        return 1;
    }
    Relaygate::init(kDomain);
    // An untimed post that shows the service answers and keeps first-time work out of the figures.
    // It also comes before the session's token is read for the raw mode.
    if (MessageDispatcher::getInstance()->postMessage(makeMessage()) != MessageDispatcher::Success) {
        std::fprintf(stderr, "post-loop: the first post failed\n");
        return 1;
    }
    if (mode == "post")
        return postLoop(calls);
    return rawLoop(calls, port, "raw", Singleton<_RelaygateBootstrap>::instance()->getContext()->getToken());
}
