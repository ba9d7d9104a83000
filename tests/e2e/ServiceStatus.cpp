#include "ServiceStatus.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace relaygate {
namespace testing {

namespace {

// The whole answer to one HTTP/1.0 request, read until the service closes.
bool httpGet(unsigned short port, const std::string& path, std::string& answer, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error = "cannot send the request";
        ::close(fd);
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("recv: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        break;
    }
    ::close(fd);
    return true;
}

}  // namespace

long ServiceStatus::subscribersOf(const std::string& topic) const
{
    auto found = subscribers.find(topic);
    return found == subscribers.end() ? 0 : found->second;
}

ServiceStatus ServiceStatus::fetch(unsigned short port)
{
    ServiceStatus status;
    std::string answer;
    if (!httpGet(port, "/status", answer, status.error))
        return status;
    const std::size_t bodyStart = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.0 ") != 0 && answer.compare(0, 9, "HTTP/1.1 ") != 0) {
        status.error = "not an HTTP answer";
        return status;
    }
    if (answer.compare(9, 3, "200") != 0 || bodyStart == std::string::npos) {
        status.error = "answer: " + answer.substr(0, answer.find("\r\n"));
        return status;
    }
    try {
        const nlohmann::json json = nlohmann::json::parse(answer.substr(bodyStart + 4));
        status.sessions = json.at("sessions").at("count").get<long>();
        for (const nlohmann::json& topic : json.at("topics"))
            status.subscribers[topic.at("topic").get<std::string>()] = topic.at("subscribers").get<long>();
        status.reachable = true;
    } catch (const nlohmann::json::exception& e) {
        status.error = std::string("unexpected status document: ") + e.what();
    }
    return status;
}

ServiceStatus waitForStatus(unsigned short port, const std::function<bool(const ServiceStatus&)>& accept,
                            std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ServiceStatus status = ServiceStatus::fetch(port);
        if ((status.reachable && accept(status)) || std::chrono::steady_clock::now() >= deadline)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace testing
}  // namespace relaygate
