#ifndef RELAYGATE_TOOL_MESSAGE_QUEUE_H
#define RELAYGATE_TOOL_MESSAGE_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

class LocalMessage;

namespace relaygate {
namespace tool {

// Hands messages from the library's receiver thread to the main thread, and
// tells the main thread when a signal asked it to stop.  The receiver thread
// only pushes, so a slow terminal never holds up delivery to other sinks.
class MessageQueue {
public:
    enum class Wait { Message, Stopped, TimedOut };

    void push(boost::shared_ptr<LocalMessage> message)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(std::move(message));
        }
        m_changed.notify_one();
    }

    void stop(int signal)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopSignal = signal;
        }
        m_changed.notify_one();
    }

    // Waits for the next message until `deadline` (none: no limit).  A stop
    // wins over messages still queued.
    Wait pop(boost::optional<std::chrono::steady_clock::time_point> deadline,
             boost::shared_ptr<LocalMessage>& message)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [this] { return m_stopSignal != 0 || !m_messages.empty(); };
        if (deadline) {
            if (!m_changed.wait_until(lock, *deadline, ready))
                return Wait::TimedOut;
        } else {
            m_changed.wait(lock, ready);
        }
        if (m_stopSignal != 0)
            return Wait::Stopped;
        message = std::move(m_messages.front());
        m_messages.pop_front();
        return Wait::Message;
    }

    int stopSignal() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopSignal;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<boost::shared_ptr<LocalMessage>> m_messages;
    int m_stopSignal = 0;
};

}  // namespace tool
}  // namespace relaygate

#endif
