#ifndef RELAYGATE_CLIENT_RELAYGATE_CLIENT_IMPL_H
#define RELAYGATE_CLIENT_RELAYGATE_CLIENT_IMPL_H

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include <relaygate/MessageDispatcher.h>

class RelaygateContext;
struct soap;

// The dispatcher behind MessageDispatcher::getInstance().  The client lock
// serialises the three operations, every connection set-up, every session
// recovery and every change of the subscription table.  The one object is
// never destroyed: a receiver thread or an exit handler may reach it while
// the process exits.
class RelaygateClientImpl : public MessageDispatcher {
public:
    RelaygateClientImpl();
    ~RelaygateClientImpl() override;

    RelaygateClientImpl(const RelaygateClientImpl&) = delete;
    RelaygateClientImpl& operator=(const RelaygateClientImpl&) = delete;

    ErrorCode postMessage(boost::shared_ptr<LocalMessage> message) override;
    ErrorCode registerSubscriber(IMessageSink* sink, const std::string& topic) override;
    ErrorCode removeSubscriber(IMessageSink* sink, const std::string& topic) override;

    // Relaygate::shutdown(): every sink removed, the session ended, the
    // receiver stopped and the connection freed.  Nothing from a sink.
    void shutdown();

    // The exit handler's part: from now on no sink is called and no
    // operation reaches the service; the receiver is stopped and the session
    // ended, each within a short bound, whatever else the process is doing.
    void endAtExit();

    // Hand-over from the connection set-up, under the client lock.
    void setContext(boost::shared_ptr<RelaygateContext> context);
    void setSoap(struct soap* soap);

    // Connection check, then SubscribeTopic with one retry after a lost
    // session; 0 or an ErrorCode value (the service's code when it refused
    // the topic).  Under the client lock.
    int subscribeTopic(std::string topic);

    // For the receiver thread: runs a session recovery if the client lock is
    // free at this moment, and never waits for it (a client operation that
    // holds it deals with the session itself).  True when a recovery ran and
    // opened a session.
    bool tryRecoverSession();

private:
    // What a call's answer said besides its status.
    struct Answer {
        bool hasResponse = false;
        int errorCode = 0;
        std::string failure;   // why the call failed, when it did
    };

    // Takes the client lock for postMessage; false when the caller is a sink
    // whose delivery the lock's holder is waiting for.
    bool lockForPost(boost::unique_lock<boost::mutex>& lock);
    int sendMessageOnce(const boost::shared_ptr<LocalMessage>& message, Answer& answer);
    int subscribeTopicOnce(const std::string& topic, Answer& answer);
    // The result of a call that was answered (status 0) or failed otherwise
    // than by a lost session, with lastError set for a failure.
    int callResult(int status, const Answer& answer);
    // 0 clears lastError: the operation succeeded.
    ErrorCode finish(int result);

    struct soap* m_soap;
    boost::mutex m_callMutex;
    boost::shared_ptr<RelaygateContext> m_context;
};

#endif
