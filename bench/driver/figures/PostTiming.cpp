/*
 * Posts messages to one topic and times just the postMessage call: accepted posts give a sample
 * where one is wanted, refused ones only raise a count and leave the code of the first, and
 * payload, sequence numbers and refusals carry over between post() calls.
 */
#include "figures/PostTiming.h"

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/MessageDispatcher.h>

#include "BenchMessage.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

PostTiming::PostTiming(std::string topic, std::size_t payloadBytes)
    : m_topic(std::move(topic)), m_payload(makePayload(payloadBytes)), m_seq(0), m_refused(0), m_firstRefusal(0)
{
}

void PostTiming::post(unsigned int count, LatencySamples* into)
{
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    for (unsigned int i = 0; i < count; ++i) {
        // A host makes a message per post; making it is not the post's cost.
        boost::shared_ptr<LocalMessage> message = makeMessage(m_topic, MessageKind::Data, m_seq++, m_payload);
        const std::int64_t start = nowNs();
        const MessageDispatcher::ErrorCode code = dispatcher->postMessage(message);
        const std::int64_t end = nowNs();
        if (code != MessageDispatcher::Success) {
            // The old value is tested, so only the refusal that takes the count from 0 to 1 sets
            // the code.
            if (m_refused++ == 0)
                m_firstRefusal = code;
        } else if (into != nullptr) {
            into->add(end - start);
        }
    }
}

}  // namespace bench
}  // namespace relaygate
