// relaygate_e2e_poster DOMAIN TOPIC TYPE REPLY_TOPIC SESSION_ID MODE KIND CONTENT
//
// A second host process for the end-to-end tests that sets every header
// field of the message it posts.  KIND is "text", "xml" or "none" (CONTENT
// is then ignored); a CONTENT of "@FILE" is the content of FILE.  Prints "posted <message id>" and exits 0, otherwise
// exits with the dispatcher's code (or 2 for bad arguments).

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <boost/make_shared.hpp>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>
#include <relaygate/RelaygateAll.h>

int main(int argc, char** argv)
{
    if (argc != 9) {
        std::cerr << "usage: " << argv[0] << " DOMAIN TOPIC TYPE REPLY_TOPIC SESSION_ID MODE KIND CONTENT" << std::endl;
        return 2;
    }
    CommonMessageProperties properties;
    properties.targetTopic = argv[2];
    properties.messageType = argv[3];
    properties.replyTopic = argv[4];
    properties.sessionId = UUId(argv[5]);
    properties.deliveryMode = static_cast<CommonMessageProperties::DeliveryMode>(std::atoi(argv[6]));
    auto message = boost::make_shared<LocalMessage>(properties);

    const std::string kind = argv[7];
    std::string content = argv[8];
    if (!content.empty() && content[0] == '@') {
        std::ifstream file(content.substr(1), std::ios::binary);
        if (!file) {
            std::cerr << "cannot read " << content.substr(1) << std::endl;
            return 2;
        }
        content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::string error;
    if (kind == "text") {
        auto payload = TextPayload::create(content, error);
        if (!payload) {
            std::cerr << "text payload refused: " << error << std::endl;
            return 2;
        }
        message->setPayload(payload);
    } else if (kind == "xml") {
        auto payload = XmlPayload::create(content, error);
        if (!payload) {
            std::cerr << "XML payload refused: " << error << std::endl;
            return 2;
        }
        message->setPayload(payload);
    } else if (kind != "none") {
        std::cerr << "KIND must be text, xml or none" << std::endl;
        return 2;
    }

    if (!Relaygate::init(argv[1])) {
        std::cerr << "empty domain" << std::endl;
        return 2;
    }
    const MessageDispatcher::ErrorCode code = MessageDispatcher::getInstance()->postMessage(message);
    if (code != MessageDispatcher::Success) {
        std::cerr << "post failed with code " << code << std::endl;
        return code > 0 && code < 256 ? code : 1;
    }
    std::cout << "posted " << message->getMessageId().getValue() << std::endl;
    return 0;
}
