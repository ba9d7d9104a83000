/*
 * Publishes to an MQTT broker on the local machine from the calling thread. No network thread is
 * started, so the connection makes progress only while the constructor, publish() or service()
 * runs the client's loop.
 */
#include "MqttPublisher.h"

#include <stdexcept>

#include <mosquitto.h>

#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

namespace {

constexpr int kKeepAliveSeconds = 60;
constexpr std::int64_t kConnectTimeoutNs = 10LL * 1000000000;
constexpr int kLoopTurnMs = 100;
constexpr int kFlushWaitMs = 1000;

// Runs inside mosquitto_loop on the caller's thread, so a plain bool is enough. A refused
// connection leaves it false.
void onConnect(struct mosquitto*, void* user, int result)
{
    if (result == 0)
        *static_cast<bool*>(user) = true;
}

}  // namespace

MqttPublisher::MqttPublisher(unsigned short port) : m_client(nullptr), m_connected(false)
{
    mosquitto_lib_init();
    // The client keeps the address of m_connected, which is one reason the object must not be
    // copied.
    m_client = mosquitto_new(nullptr, true, &m_connected);
    if (m_client == nullptr) {
        mosquitto_lib_cleanup();
        throw std::runtime_error("cannot make an MQTT client");
    }
    mosquitto_connect_callback_set(m_client, onConnect);
    int rc = mosquitto_connect(m_client, "127.0.0.1", port, kKeepAliveSeconds);
    const std::int64_t deadline = nowNs() + kConnectTimeoutNs;
    // mosquitto_connect does not wait for the broker's answer; that arrives through these loop
    // turns, each waiting up to 100 ms.
    while (rc == MOSQ_ERR_SUCCESS && !m_connected && nowNs() < deadline)
        rc = mosquitto_loop(m_client, kLoopTurnMs, 1);
    if (!m_connected) {
        // The destructor does not run when a constructor throws, so the cleanup is done here.
        mosquitto_destroy(m_client);
        mosquitto_lib_cleanup();
        throw std::runtime_error(std::string("cannot connect to the MQTT broker: ") + mosquitto_strerror(rc));
    }
}

MqttPublisher::~MqttPublisher()
{
    mosquitto_disconnect(m_client);
    mosquitto_destroy(m_client);
    mosquitto_lib_cleanup();
}

bool MqttPublisher::publish(const std::string& topic, const std::string& payload)
{
    if (mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                          false) != MOSQ_ERR_SUCCESS)
        return false;
    // What the socket did not take at once is queued in the client; write
    // it out before returning.
    while (mosquitto_want_write(m_client)) {
        if (mosquitto_loop(m_client, kFlushWaitMs, 1) != MOSQ_ERR_SUCCESS)
            return false;
    }
    return true;
}

void MqttPublisher::service()
{
    // A timeout of 0 handles what is already there and returns without waiting.
    mosquitto_loop(m_client, 0, 1);
}

}  // namespace bench
}  // namespace relaygate
