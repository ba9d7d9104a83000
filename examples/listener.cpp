// relaygate-example-listener DOMAIN TOPIC COUNT
//
// Subscribes to TOPIC, prints every message as it arrives and exits 0 after
// COUNT messages.  Gives up (exit 3) when they have not all arrived within
// a minute, so a script that runs it cannot hang.  A failed subscription
// exits with the dispatcher's error code, a failed removal with 4.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>
#include <relaygate/RelaygateAll.h>

namespace {

// The payload as text: a text payload's text, an XML payload's markup.
std::string payloadText(const LocalMessage& message)
{
    boost::shared_ptr<ISerializable> payload = message.getPayload();
    if (boost::shared_ptr<TextPayload> text = boost::dynamic_pointer_cast<TextPayload>(payload))
        return text->text();
    if (boost::shared_ptr<XmlPayload> xml = boost::dynamic_pointer_cast<XmlPayload>(payload))
        return xml->element();
    return payload ? "(payload of another kind)" : "(no payload)";
}

// onMessage runs on the library's receiver thread, so the sink only prints
// and counts; main waits for the count.
class PrintingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_received;
        std::cout << "message " << m_received << ": topic=" << message->getTargetTopic()
                  << " type=" << message->getMessageType() << " payload=" << payloadText(*message)
                  << std::endl;  // flushed per line, for whoever reads the output
        m_arrived.notify_all();
    }

    bool waitFor(unsigned long count, std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, timeout, [&] { return m_received >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    unsigned long m_received = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " DOMAIN TOPIC COUNT" << std::endl;
        return 2;
    }
    const std::string domain = argv[1];
    const std::string topic = argv[2];
    char* end = nullptr;
    const unsigned long count = std::strtoul(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || *argv[3] == '-') {
        std::cerr << "COUNT must be a number" << std::endl;
        return 2;
    }

    if (!Relaygate::init(domain)) {
        std::cerr << "the domain must not be empty" << std::endl;
        return 2;
    }
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();

    // The first subscription starts the service host if needed, opens the
    // session and starts the receiver thread.
    PrintingSink sink;
    MessageDispatcher::ErrorCode code = dispatcher->registerSubscriber(&sink, topic);
    if (code != MessageDispatcher::Success) {
        std::cerr << "subscribing to " << topic << " failed with code " << code << " ("
                  << MessageDispatcher::errorText(code) << "): " << Relaygate::lastError() << std::endl;
        return code > 0 && code < 256 ? code : 1;
    }
    std::cout << "subscribed to " << topic << std::endl;

    const bool complete = sink.waitFor(count, std::chrono::seconds(60));

    // Always remove the sink before it goes away: removing the last one ends
    // the session and stops the receiver thread.
    code = dispatcher->removeSubscriber(&sink, topic);
    if (!complete) {
        std::cerr << "gave up waiting for " << count << " messages" << std::endl;
        return 3;
    }
    if (code != MessageDispatcher::Success) {
        std::cerr << "unsubscribing from " << topic << " failed with code " << code << " ("
                  << MessageDispatcher::errorText(code) << "): " << Relaygate::lastError() << std::endl;
        return 4;
    }
    // Ends the session at once rather than leaving it to the exit.
    Relaygate::shutdown();
    return 0;
}
