#include "ServiceStatus.h"

#include <unistd.h>

#include "HttpFraming.h"
#include "LoopbackSocket.h"

namespace relaygate {
namespace bench {

nlohmann::json fetchServiceStatus(unsigned short port, std::string& error)
{
    int fd = connectToLoopback(port);
    if (fd < 0) {
        error = "cannot connect";
        return nullptr;
    }
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    HttpStreamReader reader(fd);
    bool answered = sendAll(fd, request.data(), request.size()) && reader.next(reply);
    ::close(fd);
    if (!answered) {
        error = "no answer";
        return nullptr;
    }
    const std::string statusLine = reply.substr(0, reply.find("\r\n"));
    if (statusLine.find(" 200 ") == std::string::npos) {
        error = "answered \"" + statusLine + "\"";
        return nullptr;
    }
    nlohmann::json status = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
    if (status.is_discarded()) {
        error = "the answer is not JSON";
        return nullptr;
    }
    return status;
}

}  // namespace bench
}  // namespace relaygate
