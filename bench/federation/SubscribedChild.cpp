/*
 * Blocks on standard input to keep a subscription alive: messages reach the sink while the loop
 * discards input lines, and end of input triggers the removal.
 */
#include "SubscribedChild.h"

#include <cstdio>
#include <iostream>

#include <relaygate/RelaygateAll.h>

namespace relaygate {
namespace bench {

int listenUntilInputEnds(const std::string& domain, const std::string& topic, IMessageSink& sink)
{
    Relaygate::init(domain);
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    if (dispatcher->registerSubscriber(&sink, topic) != MessageDispatcher::Success)
        return 1;
    // Printed only after registration succeeded, and flushed because stdout to a pipe is buffered.
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    dispatcher->removeSubscriber(&sink, "");
    return 0;
}

}  // namespace bench
}  // namespace relaygate
