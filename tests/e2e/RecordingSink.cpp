/*
 * Turns each delivered message into a plain record, appends it to a list and wakes the waiting
 * threads; the reading methods hand back copies. One mutex guards the list, so a test can wait and
 * read while deliveries go on. Records are not removed, so counts run over the sink's whole life.
 */
#include "RecordingSink.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/pointer_cast.hpp>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

namespace relaygate {
namespace testing {

void RecordingSink::onMessage(boost::shared_ptr<LocalMessage> message)
{
    ReceivedMessage received;
    received.messageId = message->getMessageId().getValue();
    received.topic = message->getTargetTopic();
    received.type = message->getMessageType();
    received.replyTopic = message->getReplyTopic();
    received.sessionId = message->getSessionId().getValue();
    received.deliveryMode = message->getDeliveryMode();
    received.thread = ::syscall(SYS_gettid);
    boost::shared_ptr<ISerializable> payload = message->getPayload();
    received.payloadKind = payload ? "other" : "none";
    // A payload of neither class keeps the kind "other" and an empty text.
    if (auto text = boost::dynamic_pointer_cast<TextPayload>(payload)) {
        received.payloadKind = "text";
        received.payload = text->text();
    } else if (auto xml = boost::dynamic_pointer_cast<XmlPayload>(payload)) {
        received.payloadKind = "xml";
        received.payload = xml->element();
    }
    // Locked only now, so reading the message's fields does not hold up other threads.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back(received);
    m_arrived.notify_all();
}

bool RecordingSink::waitForCount(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns at once if enough messages are already there, and false on time-out.
    return m_arrived.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
}

std::vector<ReceivedMessage> RecordingSink::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<std::string> RecordingSink::payloads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    for (const ReceivedMessage& message : m_received)
        texts.push_back(message.payload);
    return texts;
}

}  // namespace testing
}  // namespace relaygate
