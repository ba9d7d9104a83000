#ifndef RELAYGATE_TESTS_SERVICE_HTTP_CONNECTION_H
#define RELAYGATE_TESTS_SERVICE_HTTP_CONNECTION_H

// One kept-alive TCP connection to 127.0.0.1 that speaks just enough
// HTTP/1.1 to drive relaygated: it never reconnects on its own, so a test
// can tell whether the service kept the connection.

#include <chrono>
#include <map>
#include <string>

namespace relaygate {
namespace testing {

struct HttpReply {
    bool received = false;                        // a whole reply was read
    int status = 0;
    std::map<std::string, std::string> headers;   // names in lower case
    std::string body;
    std::string error;                            // why nothing was received
};

class HttpConnection {
public:
    // Connects at once; throws std::runtime_error when it cannot.
    explicit HttpConnection(unsigned short port,
                            std::chrono::milliseconds replyTimeout = std::chrono::seconds(30));
    ~HttpConnection();

    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // The bytes of a SOAP 1.1 POST to /Relaygate with the body and the
    // action, and of a GET, for writing several requests at once.
    static std::string postRequest(const std::string& body, const std::string& soapAction = "");
    static std::string getRequest(const std::string& path);

    // A SOAP 1.1 POST to /Relaygate with the body and the action.
    HttpReply post(const std::string& body, const std::string& soapAction = "");
    HttpReply get(const std::string& path);
    // A HEAD: its reply is read without a body, whatever Content-Length says.
    HttpReply head(const std::string& path);
    // Writes the bytes as they are, then reads one reply.
    HttpReply exchange(const std::string& bytes);
    // Writes the bytes without reading anything.
    bool write(const std::string& bytes);
    HttpReply readReply(bool withBody = true);

    // True when the service closes the connection within the timeout.
    bool closedByPeer(std::chrono::milliseconds timeout);

    void close();

private:
    int m_fd;
    std::chrono::milliseconds m_timeout;
    std::string m_buffer;
};

}  // namespace testing
}  // namespace relaygate

#endif
