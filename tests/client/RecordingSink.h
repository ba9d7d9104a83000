/*
 * Lets a test follow deliveries that happen on another thread. onMessage() runs the optional
 * action, then stores the message and wakes waitFor(); types() and messages() return copies taken
 * under m_mutex. Several sinks can share one journal, guarded by a mutex of its own, which shows
 * the order of deliveries across them.
 */
#ifndef RELAYGATE_TESTS_CLIENT_RECORDING_SINK_H
#define RELAYGATE_TESTS_CLIENT_RECORDING_SINK_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <ombrix/LocalMessage.h>
#include <relaygate/IMessageSink.h>

namespace relaygate {
namespace testing {

// A sink that keeps every message it gets, optionally runs an action on
// the receiver thread first, and can be waited for.
class RecordingSink : public IMessageSink {
public:
    // A journal needs its mutex as well. The sink owns neither, so both must outlive it.
    explicit RecordingSink(std::string name = std::string(), std::vector<std::string>* journal = nullptr,
                           std::mutex* journalMutex = nullptr)
        : m_name(std::move(name)), m_journal(journal), m_journalMutex(journalMutex)
    {
    }

    // Runs inside onMessage before the message is recorded, so that a
    // waiter sees the action done; the message is recorded also when the
    // action throws.
    void setAction(std::function<void(boost::shared_ptr<LocalMessage>)> action)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_action = std::move(action);
    }

    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        // Copied so that the action runs without m_mutex; an action that calls back into this sink
        // would otherwise deadlock.
        std::function<void(boost::shared_ptr<LocalMessage>)> action;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            action = m_action;
        }
        try {
            if (action)
                action(message);
        } catch (...) {
            record(message);
            throw;
        }
        record(message);
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is the total since construction, not of new messages: after waitFor(1), the
        // next message is awaited with waitFor(2). Messages that came before the call count too.
        return m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
    }

    std::vector<std::string> types()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (const auto& message : m_messages)
            result.push_back(message->getMessageType());
        return result;
    }

    std::vector<boost::shared_ptr<LocalMessage>> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    // Takes m_mutex first and the journal's mutex second, so code that holds the journal's mutex
    // must not call into a sink. The journal is written before m_mutex is released, so a woken
    // waiter finds its entry there.
    void record(const boost::shared_ptr<LocalMessage>& message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
        if (m_journal != nullptr) {
            std::lock_guard<std::mutex> journalLock(*m_journalMutex);
            m_journal->push_back(m_name + ":" + message->getMessageType());
        }
        m_changed.notify_all();
    }

    std::string m_name;
    std::vector<std::string>* m_journal;
    std::mutex* m_journalMutex;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<boost::shared_ptr<LocalMessage>> m_messages;
    std::function<void(boost::shared_ptr<LocalMessage>)> m_action;
};

}  // namespace testing
}  // namespace relaygate

#endif
