// relaygate-soak-poster DOMAIN TOPIC INTERVAL_MS
//
// Posts "seq=N" to TOPIC every INTERVAL_MS milliseconds, N counting from 1,
// and prints "post N CODE MICROSECONDS" for each, until standard input
// closes.  The soak driver reads the lines.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/RelaygateAll.h>

namespace {

// True once the driver closed our standard input.
bool told_to_stop()
{
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0)
        return false;
    char byte;
    return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " DOMAIN TOPIC INTERVAL_MS" << std::endl;
        return 2;
    }
    Relaygate::init(argv[1]);
    const std::string topic = argv[2];
    const auto interval = std::chrono::milliseconds(std::atol(argv[3]));
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    auto next = std::chrono::steady_clock::now();
    for (unsigned long seq = 1; !told_to_stop(); ++seq) {
        CommonMessageProperties properties;
        properties.targetTopic = topic;
        auto message = boost::make_shared<LocalMessage>(properties);
        std::string error;
        message->setPayload(TextPayload::create("seq=" + std::to_string(seq), error));
        auto started = std::chrono::steady_clock::now();
        int code = dispatcher->postMessage(message);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        std::cout << "post " << seq << " " << code << " " << took.count() << std::endl;
        next += interval;
        std::this_thread::sleep_until(next);
        if (std::chrono::steady_clock::now() > next + interval)
            next = std::chrono::steady_clock::now();   // a long call: no burst to catch up
    }
    return 0;
}
