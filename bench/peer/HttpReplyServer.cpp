/*
 * Loads one reply into memory and sends those same bytes for each request read, whatever the
 * request says. The calling thread opens the listener, starts an acceptor thread, reports the port
 * and waits for the finish; the acceptor gives each connection a thread of its own.
 */
#include "HttpReplyServer.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "HttpFraming.h"
#include "LoopbackSocket.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

namespace {

void serveConnection(int fd, std::shared_ptr<const std::string> reply)
{
    setNoDelay(fd);
    HttpStreamReader reader(fd);
    std::string request;
    while (reader.next(request)) {
        if (!sendAll(fd, reply->data(), reply->size()))
            break;
    }
    ::close(fd);
}

void acceptConnections(int listenFd, std::shared_ptr<const std::string> reply)
{
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;   // the listening socket was shut down
        }
        // The thread's own shared_ptr copy keeps the reply alive, since a detached thread can
        // outlast runHttpReplyServer.
        std::thread(serveConnection, fd, reply).detach();
    }
}

}  // namespace

int runHttpReplyServer(const std::string& replyFile, PeerChannel& channel)
{
    std::ifstream in(replyFile, std::ios::binary);
    auto reply = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                     std::istreambuf_iterator<char>());
    // A file that cannot be opened sets failbit without eofbit, so the run ends before Ready.
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "relaygate_bench_peer: cannot read %s\n", replyFile.c_str());
        return 1;
    }

    unsigned short port = 0;
    int fd = -1;
    try {
        fd = listenOnLoopback(port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relaygate_bench_peer: %s\n", e.what());
        return 1;
    }
    std::thread acceptor(acceptConnections, fd, reply);
    channel.report(ReportKind::Ready, 0, nowNs(), port);

    channel.waitForFinish();
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends the acceptor; joining before the
    // close keeps its descriptor number from being reused under it.
    acceptor.join();
    ::close(fd);
    return 0;
}

}  // namespace bench
}  // namespace relaygate
