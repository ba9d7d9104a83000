// consumer_post DOMAIN TOPIC TEXT: posts TEXT to TOPIC, then checks through
// the product libraries that the domain's service host is up.  Exits 0 only
// when both hold; prints the post's code otherwise.

#include <iostream>
#include <string>

#include <boost/make_shared.hpp>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/OmbrixStarter.h>
#include <ombrix/TextPayload.h>
#include <relaygate/RelaygateAll.h>

// Exits with 2 when nothing could be posted for want of arguments, domain, port or payload, and
// with 1 when the post failed or no service host was found after it.
int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: consumer_post DOMAIN TOPIC TEXT" << std::endl;
        return 2;
    }
    const std::string domain = argv[1];
    if (!Relaygate::init(domain))
        return 2;

    std::string port;
    // Read through the configuration library before posting, so a domain without a port stops
    // here; the value itself is only printed at the end.
    if (DefaultConfigurationManager(domain).getValue("Relaygate/ListeningPort", port) != IKeyStorage::Ok) {
        std::cerr << "the domain has no port configured" << std::endl;
        return 2;
    }

    CommonMessageProperties properties;
    properties.targetTopic = argv[2];
    std::string error;
    boost::shared_ptr<TextPayload> payload = TextPayload::create(argv[3], error);
    if (!payload) {
        std::cerr << error << std::endl;
        return 2;
    }
    boost::shared_ptr<LocalMessage> message = boost::make_shared<LocalMessage>(properties);
    message->setPayload(payload);
    const int code = MessageDispatcher::getInstance()->postMessage(message);
    if (code != MessageDispatcher::Success) {
        std::cerr << "post failed with " << code << std::endl;
        return 1;
    }
    // Checked last: when this fails the message has already been posted, and the exit status still
    // reports failure.
    if (!OmbrixStarter(domain).pluginsLoaded()) {
        std::cerr << "posted, but no service host holds the lock" << std::endl;
        return 1;
    }
    std::cout << "posted to port " << port << std::endl;
    return 0;
}
