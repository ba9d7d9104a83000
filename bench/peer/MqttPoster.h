#ifndef RELAYGATE_BENCH_MQTT_POSTER_H
#define RELAYGATE_BENCH_MQTT_POSTER_H

#include <cstddef>
#include <string>

#include "PeerChannel.h"

namespace relaygate {
namespace bench {

struct MqttPosterSettings {
    unsigned short port = 0;   // the broker's, on 127.0.0.1
    std::string topic;
    double seconds = 1;        // length of a burst
    std::size_t payloadBytes = 1024;
    double rate = 0;           // publishes per second, paced (0: as fast as the socket takes them)
};

// The MQTT reference's counterpart of the posting host: connects, reports
// Ready, then per go a burst of QoS 0 publishes closed by an end marker,
// reporting Posted and Failures as the posting host does, until the driver
// says finish.
int runMqttPoster(const MqttPosterSettings& settings, PeerChannel& channel);

}  // namespace bench
}  // namespace relaygate

#endif
