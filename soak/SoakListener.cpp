// relaygate-soak-listener DOMAIN TOPIC
//
// Subscribes to TOPIC and prints "got N" for every "seq=N" it receives,
// until standard input closes; then removes its sink and exits.  It never
// posts, so after a restart of the service host only its receiver can bring
// its session back.

#include <iostream>
#include <mutex>
#include <string>

#include <unistd.h>

#include <boost/pointer_cast.hpp>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/RelaygateAll.h>

namespace {

class PrintingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        auto text = boost::dynamic_pointer_cast<TextPayload>(message->getPayload());
        std::lock_guard<std::mutex> lock(m_mutex);
        std::cout << "got " << (text && text->text().compare(0, 4, "seq=") == 0 ? text->text().substr(4) : "?")
                  << std::endl;
    }

private:
    std::mutex m_mutex;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " DOMAIN TOPIC" << std::endl;
        return 2;
    }
    Relaygate::init(argv[1]);
    PrintingSink sink;
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    int code = dispatcher->registerSubscriber(&sink, argv[2]);
    std::cout << "subscribed " << code << std::endl;
    if (code != 0)
        return 1;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    dispatcher->removeSubscriber(&sink, "");
    return 0;
}
