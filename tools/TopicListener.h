#ifndef RELAYGATE_TOOL_TOPIC_LISTENER_H
#define RELAYGATE_TOOL_TOPIC_LISTENER_H

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <relaygate/IMessageSink.h>

#include "MessageQueue.h"
#include "SignalWaiter.h"

class LocalMessage;

namespace relaygate {
namespace tool {

// One sink subscribed to the topics of `listen` or `request`.  Messages are
// queued on the library's receiver thread and taken by the main thread;
// SIGINT and SIGTERM end the wait, so that the subscriptions are always
// removed before the tool exits.
//
// Create it before anything that starts a thread (the library's receiver
// thread, a watchdog): every thread must inherit the blocked signals.
class TopicListener {
public:
    TopicListener();
    ~TopicListener();

    TopicListener(const TopicListener&) = delete;
    TopicListener& operator=(const TopicListener&) = delete;

    // registerSubscriber for this listener's sink.
    std::int32_t subscribe(const std::string& topic);

    // Whether some subscribe() succeeded, so that there is something to
    // remove (a failed start needs no second error line).
    bool anySubscribed() const { return m_anySucceeded; }

    // Waits for the next message until `deadline` (none: no limit).
    MessageQueue::Wait next(boost::optional<std::chrono::steady_clock::time_point> deadline,
                            boost::shared_ptr<LocalMessage>& message);

    // The signal that ended the wait; 0 when none did.
    int stopSignal() const { return m_queue.stopSignal(); }

    // Removes the sink from every topic; the library then unsubscribes
    // them at the service.
    std::int32_t unsubscribeAll();

private:
    class QueueingSink : public IMessageSink {
    public:
        explicit QueueingSink(MessageQueue& queue) : m_queue(queue) {}
        void onMessage(boost::shared_ptr<LocalMessage> message) override;

    private:
        MessageQueue& m_queue;
    };

    // First, so that the waiter's own thread starts with them blocked too.
    struct BlockedSignals {
        BlockedSignals() { blockTerminationSignals(); }
    } m_blocked;
    MessageQueue m_queue;
    QueueingSink m_sink;
    SignalWaiter m_signals;
    bool m_subscribed = false;
    bool m_anySucceeded = false;
};

}  // namespace tool
}  // namespace relaygate

#endif
