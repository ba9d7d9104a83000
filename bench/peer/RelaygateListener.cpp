#include "RelaygateListener.h"

#include <atomic>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include <ombrix/LocalMessage.h>
#include <relaygate/IMessageSink.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#include "BenchMessage.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

namespace {

// Runs on the library's receiver thread; it only counts and reports.
class ReportingSink : public IMessageSink {
public:
    ReportingSink(PeerChannel& channel, bool reportEach, unsigned int ends)
        : m_channel(channel), m_reportEach(reportEach), m_ends(ends == 0 ? 1 : ends)
    {
    }

    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        const std::int64_t now = nowNs();
        std::uint64_t seq = 0;
        switch (parseMessageType(message->getMessageType(), seq)) {
        case MessageKind::Data:
            if (m_received.fetch_add(1) == 0)
                m_firstNs.store(now);
            m_lastNs.store(now);
            if (m_reportEach)
                m_channel.report(ReportKind::Received, seq, now);
            break;
        case MessageKind::End:
            // Every poster's burst is over (each closes its own with an end
            // marker after its last message): report it, count afresh.
            if (++m_endsSeen < m_ends)
                break;
            m_endsSeen = 0;
            m_channel.report(ReportKind::Ended, m_received.exchange(0), m_lastNs.exchange(0), m_firstNs.exchange(0));
            break;
        case MessageKind::Other:
            break;
        }
    }

    void reportTotals()
    {
        m_channel.report(ReportKind::Finished, m_received.load(), m_lastNs.load(), m_firstNs.load());
    }

private:
    PeerChannel& m_channel;
    const bool m_reportEach;
    const unsigned int m_ends;
    unsigned int m_endsSeen = 0;   // only the receiver thread touches it
    std::atomic<std::uint64_t> m_received{0};
    std::atomic<std::int64_t> m_firstNs{0};
    std::atomic<std::int64_t> m_lastNs{0};
};

}  // namespace

int runListener(const ListenerSettings& settings, PeerChannel& channel)
{
    Relaygate::init(settings.domain);
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    ReportingSink sink(channel, settings.reportEach, settings.ends);

    const MessageDispatcher::ErrorCode code = dispatcher->registerSubscriber(&sink, settings.topic);
    channel.report(ReportKind::Ready, 0, nowNs(), code);
    if (code != MessageDispatcher::Success)
        return 0;   // the failure is the result, and the driver has it

    channel.waitForFinish();
    const MessageDispatcher::ErrorCode removed = dispatcher->removeSubscriber(&sink, "");
    sink.reportTotals();
    channel.report(ReportKind::Removed, 0, nowNs(), removed);
    return 0;
}

}  // namespace bench
}  // namespace relaygate
