#ifndef RELAYGATE_BENCH_MQTT_PUBLISHER_H
#define RELAYGATE_BENCH_MQTT_PUBLISHER_H

#include <string>

struct mosquitto;

namespace relaygate {
namespace bench {

// The MQTT reference's publishing side: one client, without a network
// thread, so that a QoS 0 publish is written to the socket within the call,
// as postMessage writes its request (waiting for room in the socket when
// it is full, which paces a publisher that publishes as fast as it can).
class MqttPublisher {
public:
    // Connects and waits for the broker's answer; throws std::runtime_error
    // on failure.
    explicit MqttPublisher(unsigned short port);
    ~MqttPublisher();

    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Returns once the message is in the socket; false when it could not
    // be handed to it.
    bool publish(const std::string& topic, const std::string& payload);

    // Handles what the broker sent meanwhile (keep-alive answers).
    void service();

private:
    struct mosquitto* m_client;
    bool m_connected;
};

}  // namespace bench
}  // namespace relaygate

#endif
