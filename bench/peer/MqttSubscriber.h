#ifndef RELAYGATE_BENCH_MQTT_SUBSCRIBER_H
#define RELAYGATE_BENCH_MQTT_SUBSCRIBER_H

#include <string>

#include "PeerChannel.h"

namespace relaygate {
namespace bench {

struct MqttSubscriberSettings {
    unsigned short port = 0;   // the broker's, on 127.0.0.1
    std::string topic;
    unsigned int peerIndex = 0;
    bool reportEach = false;   // a Received record per message, else only the totals at end markers
    unsigned int ends = 1;     // end markers (one per publisher) that close a burst
};

// The MQTT reference's receiving side, the counterpart of the listening
// host: subscribes to the topic at QoS 0, reports Ready once the broker
// confirmed the subscription, then a Received record per message (or an
// Ended record per burst, as the listening host does), until the driver says
// finish.  The library's own network thread receives, as an MQTT client
// normally runs.
int runMqttSubscriber(const MqttSubscriberSettings& settings, PeerChannel& channel);

}  // namespace bench
}  // namespace relaygate

#endif
