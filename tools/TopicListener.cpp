#include "TopicListener.h"

#include <relaygate/MessageDispatcher.h>

namespace relaygate {
namespace tool {

void TopicListener::QueueingSink::onMessage(boost::shared_ptr<LocalMessage> message)
{
    if (message)
        m_queue.push(std::move(message));
}

TopicListener::TopicListener()
    : m_sink(m_queue), m_signals([this](int signal) { m_queue.stop(signal); })
{
}

TopicListener::~TopicListener()
{
    // A listener that is left without unsubscribeAll (a failed request, an
    // exception) must
    // not leave the library calling a sink that is gone.
    if (m_subscribed)
        unsubscribeAll();
}

std::int32_t TopicListener::subscribe(const std::string& topic)
{
    m_subscribed = true;
    const std::int32_t code = MessageDispatcher::getInstance()->registerSubscriber(&m_sink, topic);
    m_anySucceeded = m_anySucceeded || code == MessageDispatcher::Success;
    return code;
}

MessageQueue::Wait TopicListener::next(boost::optional<std::chrono::steady_clock::time_point> deadline,
                                       boost::shared_ptr<LocalMessage>& message)
{
    return m_queue.pop(deadline, message);
}

std::int32_t TopicListener::unsubscribeAll()
{
    m_subscribed = false;
    return MessageDispatcher::getInstance()->removeSubscriber(&m_sink, std::string());
}

}  // namespace tool
}  // namespace relaygate
