// relaygate-example-poster DOMAIN TOPIC MESSAGE...
//
// Posts each MESSAGE to TOPIC as a text payload.  The first post brings the
// domain's service host up when it is not running yet.  Exits 0 when every
// message was accepted, otherwise with the dispatcher's error code.

#include <iostream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/RelaygateAll.h>

namespace {

// An error code as a process status: codes that do not fit a status (or
// would read as success) become 1.
int exitStatus(int code)
{
    return code > 0 && code < 256 ? code : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: " << argv[0] << " DOMAIN TOPIC MESSAGE..." << std::endl;
        return 2;
    }
    const std::string domain = argv[1];
    const std::string topic = argv[2];

    // The domain decides which configuration store and service host are used;
    // name it before the dispatcher is used.
    if (!Relaygate::init(domain)) {
        std::cerr << "the domain must not be empty" << std::endl;
        return 2;
    }
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();

    for (int i = 3; i < argc; ++i) {
        CommonMessageProperties properties;
        properties.messageType = "text";
        properties.targetTopic = topic;

        std::string error;
        boost::shared_ptr<TextPayload> payload = TextPayload::create(argv[i], error);
        if (!payload) {
            std::cerr << "cannot carry message " << (i - 2) << ": " << error << std::endl;
            return 2;
        }
        boost::shared_ptr<LocalMessage> message = boost::make_shared<LocalMessage>(properties);
        message->setPayload(payload);

        const MessageDispatcher::ErrorCode code = dispatcher->postMessage(message);
        if (code != MessageDispatcher::Success) {
            std::cerr << "post to " << topic << " failed with code " << code << " ("
                      << MessageDispatcher::errorText(code) << "): " << Relaygate::lastError() << std::endl;
            return exitStatus(code);
        }
        std::cout << "posted to " << topic << ": " << argv[i] << std::endl;
    }
    // Ends the session at once rather than leaving it to the exit.
    Relaygate::shutdown();
    return 0;
}
