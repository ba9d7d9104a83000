#ifndef RELAYGATE_BENCH_MOSQUITTO_BROKER_H
#define RELAYGATE_BENCH_MOSQUITTO_BROKER_H

#include <string>

#include <sys/types.h>

namespace relaygate {
namespace bench {

// A private mosquitto broker on 127.0.0.1 at a free port, for the MQTT
// reference figures: anonymous, no persistence, no log, no cap on the
// messages queued for a subscriber (so that QoS 0 loses none, as
// relaygated loses none).
class MosquittoBroker {
public:
    // Throws std::runtime_error when mosquitto is not installed or does not
    // come up.
    explicit MosquittoBroker(const std::string& workDir);
    ~MosquittoBroker();   // SIGTERM and wait

    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    unsigned short port() const { return m_port; }
    const std::string& executable() const { return m_executable; }
    pid_t pid() const { return m_pid; }

private:
    std::string m_executable;
    unsigned short m_port;
    pid_t m_pid;
};

}  // namespace bench
}  // namespace relaygate

#endif
