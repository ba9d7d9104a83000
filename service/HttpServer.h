#ifndef RELAYGATED_HTTP_SERVER_H
#define RELAYGATED_HTTP_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct soap;

namespace relaygate {
namespace service {

class Dispatcher;

// The SOAP endpoint on 127.0.0.1: one thread per accepted connection, each
// with its own gSOAP context copied from a template, so that a held poll
// never stalls another client.  GET /status is answered on the same port.
class HttpServer {
public:
    explicit HttpServer(Dispatcher& dispatcher);
    ~HttpServer();   // stops, if still running

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:port and listens.  False and a one-line reason on
    // failure (a busy port included).
    bool listen(unsigned short port, std::string& error);
    void start();

    // Stops accepting, lets held polls be answered, then ends every
    // connection, waiting up to `grace` for their threads.  True when all
    // of them finished.
    bool stop(std::chrono::milliseconds grace);

    Dispatcher& dispatcher() { return m_dispatcher; }

    // The server and the connection behind a context given to an operation.
    static HttpServer& of(struct soap* soap);
    // True when the client on this context has gone away.
    static bool peerGone(struct soap* soap);

private:
    // What a connection's context points to through soap->user.
    struct Connection {
        HttpServer* server;
        bool midRequest;   // bytes of a request have come and no reply has gone yet
    };

    void acceptLoop();
    void serve(int fd);
    void refuse(int fd);
    void shutdownConnections(int how);
    static void lingeringClose(int fd);
    static int shutdownSocket(struct soap* soap, int fd, int how);
    static int closeSocket(struct soap* soap, int fd);
    static int onHeader(struct soap* soap, const char* key, const char* value);
    static std::size_t onReceive(struct soap* soap, char* buffer, std::size_t length);
    static int onSend(struct soap* soap, const char* data, std::size_t length);
    static int onGet(struct soap* soap);

    Dispatcher& m_dispatcher;
    struct soap* m_template;
    int (*m_defaultParseHeader)(struct soap*, const char*, const char*);
    std::size_t (*m_defaultReceive)(struct soap*, char*, std::size_t);
    int (*m_defaultSend)(struct soap*, const char*, std::size_t);
    int m_idleTimeout;    // seconds a kept-alive connection may wait for its next request
    Connection m_templateConnection;
    int m_listenFd;
    int m_wakePipe[2];
    std::thread m_acceptor;

    std::mutex m_mutex;
    std::condition_variable m_workersDone;
    std::set<int> m_connections;   // sockets of live connections
    std::size_t m_workers = 0;
    bool m_stopping = false;
};

}  // namespace service
}  // namespace relaygate

#endif
