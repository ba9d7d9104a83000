// A measuring loop, not a test: posts through the library to a real
// relaygated, or sends the same request bytes over a bare kept-alive HTTP
// connection, and prints the time per call and the process's resident size.
// Run it under strace -c or perf stat to count what one call costs:
//   relaygate_post_loop post 100000
//   relaygate_post_loop raw 100000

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

#include "client/RelaygateBootstrap.h"
#include "mapping/MessageMapping.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"

#include "RelaygatedProcess.h"
#include "TestEnvironment.h"

namespace {

const char* const kDomain = "postloop";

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

long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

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
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one HTTP request (head and Content-Length body) from fd.
std::string readRequest(int fd)
{
    std::string data;
    char chunk[65536];
    for (;;) {
        const std::size_t headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::size_t at = data.find("Content-Length: ");
            const std::size_t length = at == std::string::npos ? 0 : std::strtoul(data.c_str() + at + 16, nullptr, 10);
            if (data.size() >= headEnd + 4 + length)
                return data.substr(0, headEnd + 4 + length);
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/Relaygate";

    std::string captured;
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
    soap_call___ns1__SendMessage(soap, endpoint.c_str(), &request, &response);
    server.join();
    wire.reset();
    relaygate::freeDispatcherContext(soap);
    ::close(listener);
    return captured;
}

double microsecondsSince(std::chrono::steady_clock::time_point start, long calls)
{
    const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
    return elapsed.count() / static_cast<double>(calls);
}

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

int rawLoop(long calls, unsigned short port)
{
    const std::string token = Singleton<_RelaygateBootstrap>::instance()->getContext()->getToken();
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
            if (reply.size() >= headEnd + 4 + length)
                break;
        }
    }
    const double perCall = microsecondsSince(start, calls);
    ::close(fd);
    std::printf("raw: %ld calls, %.1f us per call, request %zu bytes\n", calls, perCall, request.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "post") != 0 && std::strcmp(argv[1], "raw") != 0)) {
        std::fprintf(stderr, "usage: %s post|raw CALLS\n", argv[0]);
        return 2;
    }
    const long calls = std::atol(argv[2]);
    relaygate::testing::TestEnvironment environment;
    const unsigned short port = relaygate::testing::TestEnvironment::freePort();
    environment.writeConfig(kDomain, {{"Relaygate/ListeningPort", std::to_string(port)}});
    std::unique_ptr<relaygate::testing::RelaygatedProcess> service;
    try {
        service.reset(new relaygate::testing::RelaygatedProcess(kDomain));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "post-loop: cannot start relaygated: %s\n", e.what());
        return 1;
    }
    Relaygate::init(kDomain);
    if (MessageDispatcher::getInstance()->postMessage(makeMessage()) != MessageDispatcher::Success) {
        std::fprintf(stderr, "post-loop: the first post failed\n");
        return 1;
    }
    return std::strcmp(argv[1], "post") == 0 ? postLoop(calls) : rawLoop(calls, port);
}
