// federation_host: a host process of a federation test, using only the
// library's public interface.
//
//   federation_host listen DOMAIN TOPIC...
//       Subscribes to every TOPIC, prints "ready", then one JSON line per
//       message.  A line "unsubscribe TOPIC" on standard input removes the
//       sink from that topic and prints "unsubscribed"; at the end of
//       standard input it removes its sinks, prints "done" and exits 0.
//   federation_host post DOMAIN TOPIC CONTENT COUNT [TYPE REPLY_TOPIC SESSION_ID MODE]
//       Posts COUNT messages whose text payload is "CONTENT <n>" (an XML
//       payload "CONTENT" when it starts with '<', posted as it is), prints
//       "posted COUNT" and exits 0, else exits with the dispatcher's code.
//
// A TOPIC written "hex:<digits>" is the bytes those digits spell, so any
// topic can be named on a command line.  Topics are printed as hex.

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <nlohmann/json.hpp>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>
#include <relaygate/IMessageSink.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

namespace {

// Writes two digits per byte, high half first: the byte 0xe9 becomes "e9". The loop variable is
// unsigned because a negative char would index outside the digits.
std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0f]);
    }
    return hex;
}

// Turns an argument into topic bytes: "hex:6c69" becomes "li", and "hex:" alone the empty topic.
// An odd number of digits gives false, and the caller then reports the argument.
bool topicArgument(const std::string& argument, std::string& topic)
{
    if (argument.compare(0, 4, "hex:") != 0) {
        topic = argument;
        return true;
    }
    const std::string digits = argument.substr(4);
    if (digits.size() % 2 != 0)
        return false;
    topic.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        try {
            // std::stoi throws when a pair such as "zz" holds no number; the catch turns that into
            // false.
            topic.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

class PrintingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        // The topic is printed as hex because it may be arbitrary bytes, while a JSON string must
        // be UTF-8.
        nlohmann::json line = {{"topicHex", hexOf(message->getTargetTopic())},
                               {"type", message->getMessageType()},
                               {"replyTopic", message->getReplyTopic()},
                               {"sessionId", message->getSessionId().getValue()},
                               {"deliveryMode", static_cast<int>(message->getDeliveryMode())}};
        boost::shared_ptr<ISerializable> payload = message->getPayload();
        if (auto text = boost::dynamic_pointer_cast<TextPayload>(payload)) {
            line["payloadKind"] = "text";
            line["payload"] = text->text();
        } else if (auto xml = boost::dynamic_pointer_cast<XmlPayload>(payload)) {
            line["payloadKind"] = "xml";
            line["payload"] = xml->element();
        } else {
            line["payloadKind"] = payload ? "other" : "none";
        }
        // Taken only for the output, so that messages delivered at the same time do not mix their
        // lines; the JSON is built before it.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The replace handler matters for text that is not valid UTF-8: dump would throw by
        // default, and here it writes a replacement character. std::endl flushes, so a test
        // reading through a pipe sees the line at once.
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }

private:
    std::mutex m_mutex;
};

// Registers one sink for the topics, then blocks on standard input so that the process stays alive
// while messages are printed. The sink lives on this stack frame, which is why it is removed from
// the dispatcher before returning.
int listen(const std::vector<std::string>& topics)
{
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    PrintingSink sink;
    for (const std::string& topic : topics) {
        MessageDispatcher::ErrorCode code = dispatcher->registerSubscriber(&sink, topic);
        if (code != MessageDispatcher::Success) {
            std::cerr << "subscribing failed with code " << code << std::endl;
            dispatcher->removeSubscriber(&sink, "");
            // An exit status keeps only the low eight bits, so a code of 256 would look like
            // success. Codes from 1 to 255 are passed on and others become 1.
            return code > 0 && code < 256 ? code : 1;
        }
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string topic;
        // The prefix is 12 characters long with its space. A shorter line fails the comparison
        // first, so substr(12) is never reached with too little text. Other lines and bad hex
        // topics are skipped without a reply.
        if (line.compare(0, 12, "unsubscribe ") != 0 || !topicArgument(line.substr(12), topic))
            continue;
        MessageDispatcher::ErrorCode code = dispatcher->removeSubscriber(&sink, topic);
        std::cout << "unsubscribed " << code << std::endl;
    }
    MessageDispatcher::ErrorCode code = dispatcher->removeSubscriber(&sink, "");
    std::cout << "done" << std::endl;
    return code == MessageDispatcher::Success ? 0 : 4;
}

// Posts one new message per round and stops at the first failure; messages posted before it stay
// posted, and "posted" is printed only when the whole count went through.
int post(const std::string& topic, const std::string& content, unsigned long count,
         const std::vector<std::string>& header)
{
    for (unsigned long n = 1; n <= count; ++n) {
        CommonMessageProperties properties;
        properties.targetTopic = topic;
        // The header is either empty, leaving the default properties, or holds type, reply topic,
        // session id and delivery mode in that order.
        if (header.size() == 4) {
            properties.messageType = header[0];
            properties.replyTopic = header[1];
            properties.sessionId = UUId(header[2]);
            properties.deliveryMode = static_cast<CommonMessageProperties::DeliveryMode>(std::stoi(header[3]));
        }
        auto message = boost::make_shared<LocalMessage>(properties);
        std::string error;
        // XML is posted unchanged in every round, since a number after the closing tag would break
        // the document. Text gets its number: "sealed" with a count of 2 gives "sealed 1" and
        // "sealed 2".
        if (!content.empty() && content[0] == '<') {
            auto payload = XmlPayload::create(content, error);
            if (!payload) {
                std::cerr << "XML payload refused: " << error << std::endl;
                return 2;
            }
            message->setPayload(payload);
        } else {
            auto payload = TextPayload::create(content + " " + std::to_string(n), error);
            if (!payload) {
                std::cerr << "text payload refused: " << error << std::endl;
                return 2;
            }
            message->setPayload(payload);
        }
        MessageDispatcher::ErrorCode code = MessageDispatcher::getInstance()->postMessage(message);
        if (code != MessageDispatcher::Success) {
            std::cerr << "post failed with code " << code << std::endl;
            return code > 0 && code < 256 ? code : 1;
        }
    }
    std::cout << "posted " << count << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Leaves out the program name, so args[0] is the command, args[1] the domain and args[2] the
    // first topic.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || (args[0] != "listen" && args[0] != "post")) {
        std::cerr << "usage: federation_host listen DOMAIN TOPIC... | post DOMAIN TOPIC CONTENT COUNT "
                     "[TYPE REPLY_TOPIC SESSION_ID MODE]"
                  << std::endl;
        return 2;
    }
    // Comes before listen and post, which both use the dispatcher.
    if (!Relaygate::init(args[1])) {
        std::cerr << "the domain must not be empty" << std::endl;
        return 2;
    }
    std::vector<std::string> topics;
    // For listen the rest of the line is topics; for post only args[2] is one, and the content and
    // count after it must not be decoded as topics.
    for (std::size_t i = 2; i < (args[0] == "listen" ? args.size() : 3); ++i) {
        std::string topic;
        if (!topicArgument(args[i], topic)) {
            std::cerr << "bad hex topic: " << args[i] << std::endl;
            return 2;
        }
        topics.push_back(topic);
    }
    if (args[0] == "listen")
        return listen(topics);
    // Four values after the command, or eight with the optional header. The range from args[5] on
    // therefore holds none or exactly four, the two sizes post expects.
    if (args.size() != 5 && args.size() != 9) {
        std::cerr << "post takes DOMAIN TOPIC CONTENT COUNT and optionally TYPE REPLY_TOPIC SESSION_ID MODE" << std::endl;
        return 2;
    }
    unsigned long count = std::stoul(args[4]);
    return post(topics[0], args[3], count, std::vector<std::string>(args.begin() + 5, args.end()));
}
