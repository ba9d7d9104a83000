#ifndef RELAYGATE_BENCH_MQTT_SUBSCRIBER_H
#define RELAYGATE_BENCH_MQTT_SUBSCRIBER_H

#include <string>

#include "PeerChannel.h"

namespace relaygate {
namespace bench {

// The MQTT reference's receiving side: subscribes to `topic` at QoS 0 on the
// broker at 127.0.0.1:`port`, reports Ready once the broker confirmed the
// subscription and a Received record per message, until the driver says
// finish.
int runMqttSubscriber(unsigned short port, const std::string& topic, unsigned int peerIndex, PeerChannel& channel);

}  // namespace bench
}  // namespace relaygate

#endif
