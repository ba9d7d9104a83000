/*
 * Answers from one /status query whether a topic has subscribers: a listed topic is decided by its
 * count, and an unlisted one means none unless something could have hidden it.
 */
#include "SubscriberCheck.h"

#include "StatusQuery.h"

namespace relaygate {
namespace tool {

namespace {

// relaygated cuts the topics of /status to this many bytes.
const std::size_t kListedTopicBytes = 256;

}  // namespace

LocalSubscribers localSubscribers(const std::string& domain, const std::string& topic)
{
    StatusReport report;
    std::string error;
    if (queryStatus(domain, report, error) != StatusOutcome::Up)
        return LocalSubscribers::Unknown;
    for (const TopicCount& listed : report.topics)
        if (listed.topic == topic)
            return listed.subscribers > 0 ? LocalSubscribers::Some : LocalSubscribers::None;
    // A topic of 300 bytes is listed cut to 256, so the comparison above cannot match it.
    if (report.topicsTruncated || topic.size() > kListedTopicBytes || report.federation)
        return LocalSubscribers::Unknown;
    return LocalSubscribers::None;
}

}  // namespace tool
}  // namespace relaygate
