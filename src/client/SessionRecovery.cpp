#include "client/SessionRecovery.h"

#include <atomic>

#include <boost/thread/lock_guard.hpp>

#include <ombrix/OmbrixStarter.h>

#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "client/RelaygateClientImpl.h"
#include "receiver/RelaygateReceiver.h"

namespace relaygate {

namespace {

const unsigned int kStartSeconds = 60;

std::atomic<std::uint64_t> s_sessionsRenewed{0};

// Clears the flag on every way out, an exception included, so that no
// thread is left waiting for it.
class RecoveringFlag {
public:
    RecoveringFlag() { s_recovering.store(true, std::memory_order_release); }
    ~RecoveringFlag() { s_recovering.store(false, std::memory_order_release); }
    RecoveringFlag(const RecoveringFlag&) = delete;
    RecoveringFlag& operator=(const RecoveringFlag&) = delete;
};

}  // namespace

bool recoverSession()
{
    // An exiting process opens no new session.
    if (s_recovering.load(std::memory_order_acquire) || s_exiting.load())
        return false;
    boost::lock_guard<boost::mutex> lock(s_recoveryMutex);
    if (s_recovering.load(std::memory_order_acquire))
        return false;
    RecoveringFlag flag;

    _RelaygateBootstrap* bootstrap = Singleton<_RelaygateBootstrap>::instance();
    bootstrap->endSession();

    OmbrixStarter starter(Relaygate::getDomainId());
    if (!starter.pluginsLoaded())
        starter.start(kStartSeconds);

    std::string endpoint = bootstrap->buildEndpoint();
    boost::shared_ptr<RelaygateContext> context = bootstrap->getContext();
    if (endpoint != context->getEndpoint())
        context->setEndpoint(endpoint);

    // A BeginSession answered without a token opens nothing.
    const std::string oldToken = context->getToken();
    const bool opened = bootstrap->authenticate() == 0 && context->getToken() != oldToken;

    _RelaygateReceiver* receiver = Singleton<_RelaygateReceiver>::instance();
    RelaygateClientImpl* client = dynamic_cast<RelaygateClientImpl*>(MessageDispatcher::getInstance());
    if (client != nullptr) {
        SubscriptionTable topics = receiver->snapshotTable();
        for (SubscriptionTable::const_iterator entry = topics.begin(); entry != topics.end(); ++entry)
            client->subscribeTopic(entry->first);
    }
    // Only once the topics are back: the receiver's next poll must find them.
    if (opened) {
        s_sessionsRenewed.fetch_add(1, std::memory_order_release);
        receiver->sessionRenewed();
    }
    return opened;
}

std::uint64_t sessionsRenewed()
{
    return s_sessionsRenewed.load(std::memory_order_acquire);
}

}  // namespace relaygate
