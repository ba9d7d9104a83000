#ifndef RELAYGATE_CLIENT_RELAYGATE_CONTEXT_H
#define RELAYGATE_CLIENT_RELAYGATE_CONTEXT_H

#include <string>

#include <boost/thread/mutex.hpp>

// The session token and the service endpoint, shared by the bootstrap, the
// dispatcher and the receiver.  The receiver thread reads while client
// threads replace, so every accessor takes the record's own lock.
class RelaygateContext {
public:
    RelaygateContext();

    RelaygateContext(const RelaygateContext&) = delete;
    RelaygateContext& operator=(const RelaygateContext&) = delete;

    std::string getToken() const;
    std::string getEndpoint() const;
    void setToken(std::string token);
    void setEndpoint(std::string endpoint);

private:
    mutable boost::mutex m_mutex;
    std::string m_token;
    std::string m_endpoint;
};

#endif
