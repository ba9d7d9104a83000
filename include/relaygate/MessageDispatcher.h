#ifndef RELAYGATE_MESSAGE_DISPATCHER_H
#define RELAYGATE_MESSAGE_DISPATCHER_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include <relaygate/Export.h>

class IMessageSink;
class LocalMessage;

// Posts messages to topics and registers sinks for topics, through the
// domain's dispatcher service.  All operations are thread-safe and return a
// code; none throws for a failure of the service.
class RELAYGATE_API MessageDispatcher {
public:
    // 0 is success, 10 a failure of the library itself (no service host, no
    // session, transport failure on both attempts, bad argument, a call from
    // inside onMessage, a call after the process began to exit); any other
    // value is a code by which the dispatcher service refused the request,
    // passed through.  Relaygate::lastError() says why a call failed.
    enum ErrorCode : std::int32_t {
        Success = 0,
        LibraryFailure = 10
    };

    // The one dispatcher of the process.  Obtaining it sends nothing.
    static MessageDispatcher* getInstance();

    virtual ~MessageDispatcher();

    virtual ErrorCode postMessage(boost::shared_ptr<LocalMessage> message) = 0;

    // The empty topic is refused.  The same sink may be registered twice and
    // is then called twice per message.
    virtual ErrorCode registerSubscriber(IMessageSink* sink, const std::string& topic) = 0;

    // The empty topic removes the sink from every topic.  After the return
    // the sink is not called again for the removed topics, whatever the
    // result: the sink leaves the library's table even when the service
    // cannot be told (10).
    virtual ErrorCode removeSubscriber(IMessageSink* sink, const std::string& topic) = 0;
};

#endif
