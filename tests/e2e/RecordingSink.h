#ifndef RELAYGATE_TESTS_E2E_RECORDING_SINK_H
#define RELAYGATE_TESTS_E2E_RECORDING_SINK_H

// A sink that keeps what it was given, for a test thread to wait on while
// the library's receiver thread delivers.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <relaygate/IMessageSink.h>

namespace relaygate {
namespace testing {

struct ReceivedMessage {
    std::string messageId;
    std::string topic;
    std::string type;
    std::string replyTopic;
    std::string sessionId;
    int deliveryMode = 0;
    std::string payloadKind;  // "text", "xml", "none" or "other"
    std::string payload;      // text of a text payload, markup of an XML payload
    long thread = 0;          // kernel id of the thread that delivered it
};

class RecordingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> message) override;

    // True once at least `count` messages have arrived.
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::vector<ReceivedMessage> received() const;
    std::vector<std::string> payloads() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<ReceivedMessage> m_received;
};

}  // namespace testing
}  // namespace relaygate

#endif
