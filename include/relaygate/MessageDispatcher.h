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
//
// Calls are serialised: a call first waits for another thread's call in
// progress.  A call that needs the service may then wait for the domain's
// service host to start (up to 60 seconds) and for the session to be opened;
// each exchange with relaygated is bounded by the keys ConnectTimeoutSeconds
// (5) and CallTimeoutSeconds (30) of section [Relaygate] of the domain's
// store.  A call that fails with a transport error or a client fault runs
// session recovery (which may start the service host again and subscribes
// every topic with local sinks again) and is tried once more, so the worst
// case is about twice those limits plus the start of a host.
//
// A process never receives its own posts: the receiver drops the messages
// that carry its own session token, so a sink sees only what other
// processes posted.
class RELAYGATE_API MessageDispatcher {
public:
    // 0 is success, 10 a failure of the library itself; any other value is
    // a code by which the dispatcher service refused the request, passed
    // through, also one that is not named here (a newer service's).
    // Relaygate::lastError() says why a call failed, errorText(code) what a
    // code means.
    enum ErrorCode : std::int32_t {
        Success = 0,
        // No service host could be reached or started, no session, a
        // transport failure on both attempts, a bad argument, a call from
        // inside onMessage, a call after the process began to exit.
        LibraryFailure = 10,
        // The service's codes:
        EmptyTopic = 20,            // the topic is empty
        TooManyChallenges = 21,     // too many unanswered sign-ins; try again later
        UnsupportedProtocol = 22,   // a protocol version the service does not serve
        PayloadNotCarried = 23,     // the payload cannot reach receivers unchanged; not routed
        RequestTooLarge = 24,       // the request is larger than MaxRequestBytes
        TopicTooLong = 25,          // the topic is longer than MaxTopicBytes
        TooManyTopics = 26,         // the session subscribes MaxTopicsPerSession topics already
        MessageIdTooLong = 27       // the message id is longer than the service accepts
    };

    // What `code` means, as a short English text ("the topic is empty");
    // a general text for a code that is not named above.  Never null, valid
    // for the life of the process, thread-safe.
    static const char* errorText(std::int32_t code);

    // The one dispatcher of the process.  Obtaining it sends nothing and
    // never blocks.
    static MessageDispatcher* getInstance();

    // How many times the library of this process has opened a new session
    // after losing one (the service host restarted, the session expired),
    // since the process started.  Never blocks, sends nothing, thread-safe;
    // a program that wants to tell its user compares it with the last value
    // it saw.
    static std::uint64_t sessionRecoveries();

    virtual ~MessageDispatcher();

    // Sends the message to its target topic: every other process with a
    // sink on that topic gets a copy.  Connects first at every call (which
    // may start the service host).  Returns 0 when the service accepted it,
    // 10 when the library failed (no service host, no session, a transport
    // failure on both attempts), or the service's code: 20 an empty topic,
    // 23 a payload that cannot travel unchanged, 24 a request over
    // MaxRequestBytes, 25 a topic over MaxTopicBytes, 27 a message id that
    // is too long.
    virtual ErrorCode postMessage(boost::shared_ptr<LocalMessage> message) = 0;

    // Adds the sink for the topic.  The first sink of a topic subscribes it
    // at the service (and connects first); a further sink of the same topic
    // sends nothing and does not block on the service.  The first sink of
    // all starts the receiver thread.  The empty topic is refused with 10,
    // as is a call from inside onMessage.  Otherwise 0, 10 for a failure of
    // the library, or the service's code: 25 a topic over MaxTopicBytes, 26
    // more topics than MaxTopicsPerSession.  The same sink may be registered
    // twice and is then called twice per message.
    virtual ErrorCode registerSubscriber(IMessageSink* sink, const std::string& topic) = 0;

    // The empty topic removes the sink from every topic.  After the return
    // the sink is not called again for the removed topics, whatever the
    // result: the sink leaves the library's table even when the service
    // cannot be told (10).  A topic left without sinks is unsubscribed at
    // the service; when no sink is left at all, the receiver thread is
    // stopped and the session ended.  Returns 0, 10 for a failure of the
    // library (also from inside onMessage), or a code of the service.
    virtual ErrorCode removeSubscriber(IMessageSink* sink, const std::string& topic) = 0;
};

#endif
