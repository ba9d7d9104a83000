#ifndef RELAYGATE_RECEIVER_RELAYGATE_RECEIVER_H
#define RELAYGATE_RECEIVER_RELAYGATE_RECEIVER_H

#include <atomic>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "receiver/SubscriptionTable.h"

class LocalMessage;
class RelaygateContext;
struct soap;

// The background receiver: polls the dispatcher service with GetMessage on a
// context of its own and hands every message that is not this process's own
// to the sinks of its topic.  Its thread runs exactly while the table has a
// topic.  Host-side members run under the dispatcher's client lock.
class _RelaygateReceiver {
public:
    _RelaygateReceiver();
    virtual ~_RelaygateReceiver();

    _RelaygateReceiver(const _RelaygateReceiver&) = delete;
    _RelaygateReceiver& operator=(const _RelaygateReceiver&) = delete;

    // Hand-over from the connection set-up.  The thread copies both at the
    // start of each poll, so they may be replaced while it runs.
    void setSoap(struct soap* soap);
    void setContext(boost::shared_ptr<RelaygateContext> context);

    // Run by the thread after three polls in a row found the session lost
    // (client fault, no connection, or a connection that ended), and after
    // every further lost poll until a recovery has worked: it must not wait
    // for the client lock, and returns whether a recovery ran and opened a
    // session.  Without it a host that only listens would stay deaf after a
    // restart of its service host.
    void setRecoveryHook(boost::function<bool()> hook);

    // Whether the topic has an entry.  Under the client lock, which every
    // writer holds, so no table lock is needed.
    bool hasTopic(const std::string& topic) const;

    // Appends the sink to the topic's list and starts the thread if none
    // runs; boost::thread_resource_error from the start passes through with
    // the sink left in the table.
    void addSink(IMessageSink* sink, const std::string& topic);

    // Removes every occurrence of the sink from the topic, or from every
    // topic for the empty topic.  `emptiedTopics` receives the erased keys in
    // ascending order.  True when the table is empty afterwards; the thread
    // has then been stopped and the session ended.
    // `endSession`: whether stopping the thread sends EndSession.
    bool removeSink(IMessageSink* sink, const std::string& topic, bool& topicEmptied,
                    std::vector<std::string>& emptiedTopics, bool endSession = true);

    // Whether the sink stands in any topic's list.  Under the client lock.
    bool hasSink(IMessageSink* sink) const;

    // Empties the table and stops the thread (shutdown).  `endSession`:
    // whether stopping sends EndSession, which also wakes a held poll.
    void removeEverySink(bool endSession);

    // For the process's exit: the thread is told to stop (its pause cut
    // short) and is waited for until `deadline`; with the client lock held
    // (`joinable`) it is joined.  True when it has ended.  Deliveries already
    // stop calling sinks once relaygate::s_exiting is set.
    bool stopForExit(boost::posix_time::ptime deadline, bool joinable);

    // Sets the stop flag and wakes the pause; the thread ends after the poll
    // it is in.
    void requestStop();

    // A recovery opened a new session, whichever call ran it: a back-off
    // pause for a service that stayed away ends, and the back-off starts
    // anew.
    void sessionRenewed();

    // A full copy, taken under the client lock.
    SubscriptionTable snapshotTable() const;

    // Calls every sink of the message's topic in list order.  A sink that
    // throws does not keep the others from the message.
    void deliver(boost::shared_ptr<LocalMessage> message);

    // One GetMessage poll; the gSOAP status of the call.
    int pollOnce();

    bool threadRunning() const;

    // True while a host thread, holding the client lock, waits for the
    // receiver thread: for the table's writer lock, which a delivery holds
    // shared, or for the join.  A sink that posts must not wait for the
    // client lock then; at any other time the holder will let it go.
    bool hostWaitsForReceiver() const { return m_hostWaiting.load() > 0; }

    // True on the receiver thread, where sinks run: the client refuses to
    // change subscriptions from there instead of deadlocking.
    static bool onReceiverThread();

private:
    void startThread();
    // Stop flag, EndSession when `endSession`, wake-up of the pause, join.
    void stopThread(bool endSession = true);
    void run();
    // The back-off pause; ends early when the thread is told to stop or a
    // session newer than `generation` was opened.
    void pause(long milliseconds, unsigned long generation);
    void takeHandover(struct soap*& soap, boost::shared_ptr<RelaygateContext>& context);
    boost::function<bool()> recoveryHook() const;

    SubscriptionTable m_table;
    struct soap* m_soap;
    boost::mutex m_pollMutex;
    mutable boost::shared_mutex m_tableMutex;
    boost::thread* m_thread;
    std::atomic<bool> m_stop;
    std::atomic<bool> m_running;     // the thread is inside run()
    std::atomic<int> m_hostWaiting;
    boost::mutex m_pauseMutex;
    boost::condition_variable m_pauseWake;
    std::atomic<unsigned long> m_sessionGeneration;   // sessions renewed so far
    boost::shared_ptr<RelaygateContext> m_context;

    // Guards the hand-over members (m_soap, m_context, m_recoveryHook)
    // against the thread's copies.
    mutable boost::mutex m_handoverMutex;
    boost::function<bool()> m_recoveryHook;
};

#endif
