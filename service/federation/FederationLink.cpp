#include "FederationLink.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/random.h>

#include <nats/nats.h>

#include "ConnectFailure.h"
#include "DuplicateWindow.h"
#include "GapCounter.h"
#include "MessageEnvelope.h"
#include "SequenceAnnouncement.h"
#include "SubjectCodec.h"
#include "TopicSequences.h"

namespace relaygate {
namespace federation {

namespace {

// The origin mark of every message this site publishes.
const char kOriginHeader[] = "Relaygate-Origin";
constexpr std::size_t kSiteIdBytes = 16;
constexpr std::size_t kMaxOriginBytes = 64;
constexpr std::size_t kDuplicateWindowSize = 32768;
// Enough for the whole key count at ids of UUID size; longer ids are
// remembered fewer.
constexpr std::size_t kDuplicateWindowBytes = 16u << 20;
// A message id from the cluster longer than this is refused: no id a site
// accepts from its hosts comes near it.
constexpr std::size_t kMaxMessageIdBytes = 1024;
// Topics whose numbering a publisher keeps, and streams (origin and topic)
// a receiver follows; past these the least recently used start anew.
constexpr std::size_t kSequencedTopics = 65536;
constexpr std::size_t kFollowedStreams = 65536;
// A body of last numbers stays well under any server's max_payload.
constexpr std::size_t kNumbersBodyBytes = 16384;
// At most one line per origin in this time about messages lost from it.
constexpr auto kLossLogInterval = std::chrono::seconds(10);
constexpr auto kWorkerTick = std::chrono::milliseconds(250);
constexpr int64_t kConnectTimeoutMillis = 2000;
// While not connected, the cluster is tried this often by a connection of
// its own, whose failure the NATS client reports exactly.
constexpr auto kCheckInterval = std::chrono::seconds(5);
constexpr int64_t kLeaveFlushMillis = 2000;
constexpr int64_t kCloseWaitMillis = 5000;

std::string randomSiteId()
{
    unsigned char bytes[kSiteIdBytes];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0)
            continue;   // EINTR: the entropy pool is ready once the system runs
        filled += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id.push_back(hex[b >> 4]);
        id.push_back(hex[b & 0x0f]);
    }
    return id;
}

// The first of a kind, then one per power of ten.
bool worthLogging(std::uint64_t count)
{
    while (count % 10 == 0 && count >= 10)
        count /= 10;
    return count == 1;
}

enum class LinkState { Stopped, Connecting, Connected, Reconnecting, Closed };

const char* stateName(LinkState state)
{
    switch (state) {
    case LinkState::Connecting:
        return "connecting";
    case LinkState::Connected:
        return "connected";
    case LinkState::Reconnecting:
        return "reconnecting";
    case LinkState::Closed:
        return "closed";
    case LinkState::Stopped:
        break;
    }
    return "stopped";
}

std::string describe(natsStatus status)
{
    std::string text = natsStatus_GetText(status);
    const char* detail = nats_GetLastError(nullptr);
    if (detail != nullptr && *detail != '\0' && text != detail)
        text += std::string(": ") + detail;
    return text;
}

std::int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Outgoing {
    std::string topic;
    std::string subject;
    std::string body;   // a sequenced envelope; its number is set when sent
};

}  // namespace

struct FederationLink::Impl {
    Impl(FederationConfig configIn, InboundRoute inboundIn, Events eventsIn)
        : config(std::move(configIn)),
          inbound(std::move(inboundIn)),
          events(std::move(eventsIn)),
          site(randomSiteId()),
          numbersSubjectName(numbersSubject(config.subjectPrefix)),
          window(kDuplicateWindowSize, kDuplicateWindowBytes),
          sequences(kSequencedTopics),
          gaps(kFollowedStreams)
    {
    }

    const FederationConfig config;
    const InboundRoute inbound;
    const Events events;
    const std::string site;
    const std::string numbersSubjectName;
    DuplicateWindow window;
    TopicSequences sequences;   // the worker's own
    // The last number given each topic since they were last said, and when
    // they are said next (the worker's own).
    std::map<std::string, std::uint64_t> unannounced;
    std::chrono::steady_clock::time_point nextAnnouncement;
    // Another site asked for every last number, or this one reconnected
    // (what it sent just before may be gone, its numbers with it).
    std::atomic<bool> numbersAsked{false};
    // This site is (back) in the cluster: it asks the others.
    std::atomic<bool> askDue{false};

    // Numbers seen from the cluster; the delivery thread and the worker.
    std::mutex gapMutex;
    GapCounter gaps;
    std::set<std::string> followed;   // topics of local interest: their numbers count
    std::map<std::string, std::uint64_t> unreportedLoss;   // by origin
    std::map<std::string, std::chrono::steady_clock::time_point> lossReported;

    natsOptions* options = nullptr;
    std::thread worker;
    // Looks whether the first server takes the site again while it is on
    // another; the worker then moves (failBack()).
    std::thread failBackProbe;
    std::condition_variable probeWake;
    bool failBackDue = false;   // under mutex
    // A connection left for the first server, draining; its callbacks say
    // nothing of the link.  While it drains, a message that came through
    // both is routed once.
    struct LeftConnection {
        bool closed = false;   // its closed callback came: no other will
        std::vector<natsSubscription*> subscriptions;
    };
    mutable std::mutex leftMutex;
    std::map<natsConnection*, LeftConnection> left;
    std::atomic<bool> overlapping{false};
    bool isLeft(natsConnection* nc) const
    {
        std::lock_guard<std::mutex> lock(leftMutex);
        return left.count(nc) != 0;
    }
    void leaveAlone(natsConnection* nc, std::vector<natsSubscription*> subscriptions = {})
    {
        std::lock_guard<std::mutex> lock(leftMutex);
        left[nc].subscriptions = std::move(subscriptions);
    }
    bool started = false;
    bool stopped = false;
    std::atomic<bool> leaving{false};
    std::atomic<bool> closedByClient{false};   // the NATS client gave the connection up
    std::atomic<bool> everConnected{false};
    // Since when no server has been reached (the start, or the last loss
    // of the connection), and from when what waited may go (steady clock,
    // ns).
    std::atomic<std::int64_t> unreachableSince{0};
    std::atomic<std::int64_t> sendFrom{0};
    std::uint64_t renewals = 0;

    // Shared with publish() and setInterest().
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Outgoing> outgoing;
    std::size_t outgoingBytes = 0;
    std::map<std::string, bool> interestChanges;
    // Every new interest takes a ticket; the worker confirms the tickets up
    // to the last it subscribed once a flush shows the server has them.
    std::uint64_t interestTickets = 0;
    std::uint64_t confirmedTicket = 0;
    std::condition_variable confirmed;
    // The last ticket whose round is over, and who waits for one.
    std::uint64_t handledTicket = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> interestWaiters;
    // Sends waiting for room, until when.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> roomWaiters;
    bool quit = false;

    // Status, written by the worker and the NATS client's threads.
    std::atomic<LinkState> state{LinkState::Stopped};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> droppedOut{0};
    std::atomic<std::uint64_t> droppedIn{0};
    std::atomic<std::uint64_t> duplicates{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> echoes{0};
    std::atomic<std::uint64_t> subscriptionCount{0};
    std::atomic<std::uint64_t> clientErrors{0};
    std::atomic<std::uint64_t> heldSends{0};
    std::atomic<std::uint64_t> failBacks{0};
    // What is on its way: taken from the queue but not handed to the client
    // yet, and what the client holds unwritten (sampled by the worker).
    std::atomic<std::uint64_t> inFlightBytes{0};
    std::atomic<std::uint64_t> inFlightMessages{0};
    std::atomic<std::uint64_t> clientBuffered{0};
    // Since when (steady clock, ns; 0: not) a publish call has been waiting
    // for the socket, and the client has held unwritten bytes.
    std::atomic<std::int64_t> sendingSince{0};
    std::atomic<std::int64_t> bufferedSince{0};
    mutable std::mutex serverMutex;
    std::string server;
    std::string problem;   // why no connection is up; empty while connected

    // The worker's own.
    std::chrono::steady_clock::time_point lastCheck;
    std::string problemLogged;

    // The worker's own.
    natsConnection* connection = nullptr;
    std::unordered_map<std::string, natsSubscription*> subscribed;
    natsSubscription* numbersSubscription = nullptr;
    std::set<std::string> wanted;

    // Subscriptions the client has not finished with.  Closing one posts a
    // note to the client's delivery thread; the client frees that note only
    // if the thread takes it before the client shuts down, so stop() waits
    // for every subscription's completion first.
    std::mutex completionMutex;
    std::condition_variable completed;
    std::size_t openSubscriptions = 0;

    static void onSubscriptionComplete(void* closure)
    {
        Impl& impl = *static_cast<Impl*>(closure);
        std::lock_guard<std::mutex> lock(impl.completionMutex);
        --impl.openSubscriptions;
        impl.completed.notify_all();
    }

    // Not under completionMutex: the client may call back with its own
    // locks held.
    void watchCompletion(natsSubscription* subscription)
    {
        {
            std::lock_guard<std::mutex> lock(completionMutex);
            ++openSubscriptions;
        }
        if (natsSubscription_SetOnCompleteCB(subscription, &Impl::onSubscriptionComplete, this) != NATS_OK) {
            std::lock_guard<std::mutex> lock(completionMutex);
            --openSubscriptions;
        }
    }

    void awaitSubscriptionsComplete()
    {
        std::unique_lock<std::mutex> lock(completionMutex);
        completed.wait_for(lock, std::chrono::milliseconds(kCloseWaitMillis),
                           [this] { return openSubscriptions == 0; });
    }
    std::set<std::string> failed;   // wanted but not subscribed yet
    std::uint64_t droppedInByEnded = 0;

    void note(const std::function<void(const std::string&)>& sink, const std::string& text) const
    {
        if (sink)
            sink(text);
    }

    bool buildOptions(std::string& error);
    void run();
    bool connect(bool quiet);
    bool renew();
    void connectedNow(natsConnection* nc);
    void applyInterest(const std::map<std::string, bool>& changes);
    void reconcile(const std::string& topic);
    void send(Outgoing& message);
    // The message with this site's origin mark, handed to the client.
    natsStatus publishMarked(const std::string& subject, const std::string& body);
    // False for a number seen before.
    bool countGap(const std::string& origin, const std::string& topic, std::uint64_t sequence);
    // Under gapMutex.
    void countMissing(const std::string& origin, std::uint64_t missing);
    natsSubscription* subscribeNumbers(natsConnection* nc);
    void receiveNumbers(const std::string& origin, natsMsg* message);
    void numberGiven(const std::string& topic, std::uint64_t number);
    void announceNumbers(bool last);
    // How long the worker may wait before numbers are due.
    std::chrono::milliseconds untilNumbersDue() const;
    void reportLosses();
    void sampleClientBuffer();
    void confirmInterest(const std::map<std::string, bool>& changes, std::uint64_t ticket);
    void endInterestRound(std::uint64_t ticket);
    void sendBatch(std::deque<Outgoing>& batch, bool last);
    // Connected, and past the resend delay where one applies.
    bool sending() const { return state == LinkState::Connected && steadyNanos() >= sendFrom; }
    // Back in the cluster.  An outage that outlasted a round of every
    // server (half a reconnect wait) may have been one of every node, and
    // the other sites may still be coming back: what waited goes after the
    // resend delay.  A move to another node takes less, and sends at once.
    void reached()
    {
        const std::int64_t now = steadyNanos();
        const std::int64_t outageFloor = static_cast<std::int64_t>(config.reconnectWaitMillis) * 500000;
        const std::int64_t delay = static_cast<std::int64_t>(config.resendDelayMillis) * 1000000;
        sendFrom = delay > 0 && now - unreachableSince >= outageFloor ? now + delay : now;
    }
    void wakeWorker()
    {
        std::lock_guard<std::mutex> lock(mutex);
        wake.notify_one();
    }
    bool stalled() const;
    void countInboundDrops();
    // Frees the connection and its subscriptions (closed or given up).
    void destroyConnection();
    void probeFirstServer();
    bool onFirstServer() const;
    void failBack();
    void releaseRetired(bool force);
    void leave();
    void receive(natsMsg* message);
    void rememberServer(natsConnection* nc);
    void countDrop(const char* why);
    // Says why the link is not connected, in the log (once per reason) and
    // in the status.
    void diagnose(bool atStart);
    void setProblem(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(serverMutex);
        problem = text;
    }

    static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
    {
        Impl* self = static_cast<Impl*>(closure);
        try {
            self->receive(message);
        } catch (const std::exception&) {
            // Out of memory, most likely: nothing may leave a C callback.
            ++self->refused;
        }
        natsMsg_Destroy(message);
    }

    static void onConnected(natsConnection* nc, void* closure)
    {
        Impl* self = static_cast<Impl*>(closure);
        if (!self->isLeft(nc))
            self->connectedNow(nc);
    }

    static void onDisconnected(natsConnection* nc, void* closure)
    {
        Impl* self = static_cast<Impl*>(closure);
        if (self->leaving || self->isLeft(nc))
            return;
        self->unreachableSince = steadyNanos();
        self->state = LinkState::Reconnecting;
        self->note(self->events.warning, "federation: lost the connection to " + self->currentServer() +
                                             "; reconnecting");
        std::lock_guard<std::mutex> lock(self->serverMutex);
        self->server.clear();
    }

    static void onReconnected(natsConnection* nc, void* closure)
    {
        Impl* self = static_cast<Impl*>(closure);
        if (self->isLeft(nc))
            return;
        self->reached();
        self->state = LinkState::Connected;
        self->everConnected = true;
        ++self->reconnects;
        self->rememberServer(nc);
        self->setProblem(std::string());
        self->bufferedSince = 0;
        self->askDue = true;
        self->numbersAsked = true;
        self->note(self->events.info, "federation: reconnected to " + self->currentServer());
        self->wakeWorker();   // what waited in the buffer goes now
    }

    static void onClosed(natsConnection* nc, void* closure)
    {
        Impl* self = static_cast<Impl*>(closure);
        {
            // Drained after a move to the first server, or not taken.
            std::lock_guard<std::mutex> lock(self->leftMutex);
            auto it = self->left.find(nc);
            if (it != self->left.end()) {
                it->second.closed = true;
                return;
            }
        }
        self->state = self->leaving ? LinkState::Stopped : LinkState::Closed;
        {
            std::lock_guard<std::mutex> lock(self->serverMutex);
            self->server.clear();
        }
        if (!self->leaving) {
            // The client stops trying (refused credentials or certificate,
            // say); the worker starts a new connection after a pause.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->closedByClient = true;
            self->wake.notify_one();
        }
    }

    static void onError(natsConnection* nc, natsSubscription*, natsStatus status, void* closure)
    {
        Impl* self = static_cast<Impl*>(closure);
        std::uint64_t count = ++self->clientErrors;
        if (status == NATS_SLOW_CONSUMER) {
            // Counted by the worker from the subscriptions' own counts.
            if (worthLogging(count))
                self->note(self->events.warning,
                           "federation: messages from the cluster come faster than they are routed; some are dropped");
            return;
        }
        if (!worthLogging(count))
            return;
        const char* last = nullptr;
        std::string text = natsStatus_GetText(status);
        natsConnection_GetLastError(nc, &last);
        if (last != nullptr && *last != '\0')
            text += std::string(": ") + last;
        self->note(self->events.error, "federation: the NATS client reports " + text);
    }

    std::string currentServer() const
    {
        std::lock_guard<std::mutex> lock(serverMutex);
        return server.empty() ? std::string("the cluster") : server;
    }
};

void FederationLink::Impl::rememberServer(natsConnection* nc)
{
    char url[512] = {0};
    std::string text;
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) == NATS_OK)
        text = displayableServer(url);
    std::lock_guard<std::mutex> lock(serverMutex);
    server = text;
}

namespace {

// What the link's connection and a one-off check of the cluster share:
// the servers in order, the site's name, TLS and credentials.
bool setSharedOptions(natsOptions* options, const FederationConfig& config, const std::string& name,
                      std::string& error)
{
    natsStatus s = NATS_OK;
    auto failed = [&](const std::string& what) {
        error = what + ": " + describe(s);
        return false;
    };
    std::vector<const char*> urls;
    for (const std::string& url : config.servers)
        urls.push_back(url.c_str());
    if ((s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()))) != NATS_OK)
        return failed("configuration key Relaygate/FederationServers is not accepted by the NATS client");
    // The first server listed is the preferred one (the machine's own node).
    s = natsOptions_SetNoRandomize(options, true);
    if (s == NATS_OK)
        s = natsOptions_SetName(options, name.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetNoEcho(options, true);
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(options, kConnectTimeoutMillis);
    if (s != NATS_OK)
        return failed("cannot set the NATS client up");
    if (config.usesTls() && (s = natsOptions_SetSecure(options, true)) != NATS_OK)
        return failed("cannot set TLS up");
    if (!config.tlsCaFile.empty() &&
        (s = natsOptions_LoadCATrustedCertificates(options, config.tlsCaFile.c_str())) != NATS_OK)
        return failed("configuration key Relaygate/FederationTlsCa names no usable CA certificates (" +
                      config.tlsCaFile + ")");
    if (!config.tlsCertFile.empty() &&
        (s = natsOptions_LoadCertificatesChain(options, config.tlsCertFile.c_str(), config.tlsKeyFile.c_str())) !=
            NATS_OK)
        return failed("configuration keys Relaygate/FederationTlsCert and Relaygate/FederationTlsKey name no usable "
                      "certificate and key (" + config.tlsCertFile + ", " + config.tlsKeyFile + ")");
    if (!config.credentialsFile.empty() &&
        (s = natsOptions_SetUserCredentialsFromFiles(options, config.credentialsFile.c_str(), nullptr)) != NATS_OK)
        return failed("configuration key Relaygate/FederationCredentials is not accepted (" +
                      config.credentialsFile + ")");
    return true;
}

// One connection to the first server that takes it, closed at once.
ConnectFailure connectOnce(const FederationConfig& config, const std::string& name)
{
    ConnectFailure failure;
    natsOptions* options = nullptr;
    std::string error;
    natsStatus s = natsOptions_Create(&options);
    if (s == NATS_OK && setSharedOptions(options, config, name, error))
        s = natsOptions_SetAllowReconnect(options, false);
    if (s != NATS_OK || !error.empty()) {
        failure.configurationFault = true;
        failure.text = error.empty() ? describe(s) : error;
        natsOptions_Destroy(options);
        return failure;
    }
    natsConnection* connection = nullptr;
    s = natsConnection_Connect(&connection, options);
    if (s == NATS_OK) {
        natsConnection_Close(connection);
    } else {
        const char* detail = nats_GetLastError(nullptr);
        failure = explainConnectFailure(s, detail != nullptr ? detail : "", config.usesTls(),
                                        !config.tlsCertFile.empty(), config.credentialsFile);
    }
    natsConnection_Destroy(connection);
    natsOptions_Destroy(options);
    return failure;
}

}  // namespace

bool FederationLink::Impl::buildOptions(std::string& error)
{
    natsStatus s = natsOptions_Create(&options);
    auto failed = [&](const std::string& what) {
        error = what + ": " + describe(s);
        return false;
    };
    if (s != NATS_OK)
        return failed("cannot set the NATS client up");
    if (!setSharedOptions(options, config, "relaygated " + site, error))
        return false;
    // The link's own thread publishes, so writing at once costs no caller
    // anything; left to the client's flusher a message waits about a
    // millisecond for company.
    s = natsOptions_SetSendAsap(options, true);
    if (s == NATS_OK)
        s = natsOptions_SetPingInterval(options, config.pingIntervalMillis);
    if (s == NATS_OK)
        s = natsOptions_SetMaxPingsOut(options, static_cast<int>(config.maxPingsOut));
    if (s == NATS_OK)
        s = natsOptions_SetAllowReconnect(options, true);
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(options, -1);   // never give up
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(options, config.reconnectWaitMillis);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectBufSize(options, static_cast<int>(config.bufferBytes));
    if (s == NATS_OK)
        s = natsOptions_SetRetryOnFailedConnect(options, true, &Impl::onConnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(options, &Impl::onDisconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(options, &Impl::onReconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetClosedCB(options, &Impl::onClosed, this);
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(options, &Impl::onError, this);
    // One delivery thread for every subscription, however many topics.
    if (s == NATS_OK)
        s = natsOptions_UseGlobalMessageDelivery(options, true);
    if (s == NATS_OK)
        s = nats_SetMessageDeliveryPoolSize(1);
    if (s != NATS_OK)
        return failed("cannot set the NATS client up");
    return true;
}

void FederationLink::Impl::connectedNow(natsConnection* nc)
{
    reached();
    state = LinkState::Connected;
    if (everConnected.exchange(true))
        ++reconnects;
    rememberServer(nc);
    setProblem(std::string());
    askDue = true;
    numbersAsked = true;
    note(events.info, "federation: connected to " + currentServer());
    wakeWorker();
}

bool FederationLink::Impl::connect(bool quiet)
{
    bool reported = quiet;
    for (;;) {
        natsConnection* nc = nullptr;
        natsStatus s = natsConnection_Connect(&nc, options);
        if (s == NATS_OK || s == NATS_NOT_YET_CONNECTED) {
            connection = nc;
            if (s == NATS_OK)
                connectedNow(nc);
            return true;
        }
        if (!reported) {
            note(events.error, "federation: cannot connect to the cluster: " + describe(s) + "; trying again");
            reported = true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (wake.wait_for(lock, std::chrono::milliseconds(config.reconnectWaitMillis), [this] { return quit; }))
            return false;
    }
}

// A connection the client gave up is replaced by a new one after a pause,
// with every wanted topic subscribed again.  False when the link stops.
bool FederationLink::Impl::renew()
{
    const char* reason = nullptr;
    natsConnection_GetLastError(connection, &reason);
    if (worthLogging(++renewals))
        note(events.error, std::string("federation: the connection to the cluster was given up (") +
                               (reason != nullptr && *reason != '\0' ? reason : "no reason given") +
                               "); connecting anew every " + std::to_string(config.reconnectWaitMillis) + " ms (" +
                               std::to_string(renewals) + " time(s) so far)");
    countInboundDrops();
    droppedInByEnded = droppedIn;
    destroyConnection();
    diagnose(false);
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (wake.wait_for(lock, std::chrono::milliseconds(config.reconnectWaitMillis), [this] { return quit; }))
            return false;
    }
    state = LinkState::Connecting;
    if (!connect(true))
        return false;
    numbersSubscription = subscribeNumbers(connection);
    failed.clear();
    for (const std::string& topic : wanted)
        reconcile(topic);
    subscriptionCount = subscribed.size();
    return true;
}

void FederationLink::Impl::run()
{
    if (!connect(false)) {
        leave();
        return;
    }
    numbersSubscription = subscribeNumbers(connection);
    diagnose(true);
    auto lastCount = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // Not connected, what is queued stays queued: handed to the NATS
        // client then, it would be refused (before the first connection) or
        // held in a buffer of the client's that no one sees.
        wake.wait_for(lock, untilNumbersDue(), [this] {
            return quit || (!outgoing.empty() && sending()) || !interestChanges.empty() || closedByClient ||
                   failBackDue;
        });
        const bool last = quit;
        const bool closed = closedByClient.exchange(false);
        const bool moveBack = failBackDue && !last && !closed;
        failBackDue = false;
        std::deque<Outgoing> batch;
        std::vector<std::function<void()>> roomMade;
        const auto now = std::chrono::steady_clock::now();
        if (sending() || last) {
            batch.swap(outgoing);
            inFlightBytes = outgoingBytes;
            inFlightMessages = batch.size();
            outgoingBytes = 0;
            for (auto& waiter : roomWaiters)
                roomMade.push_back(std::move(waiter.second));
            roomWaiters.clear();
        } else {
            roomWaiters.erase(std::remove_if(roomWaiters.begin(), roomWaiters.end(),
                                             [&](const auto& waiter) { return waiter.first < now; }),
                              roomWaiters.end());
        }
        std::map<std::string, bool> changes;
        changes.swap(interestChanges);
        const std::uint64_t ticket = interestTickets;
        lock.unlock();
        if (!last) {
            for (auto& then : roomMade)
                then();
        }

        if (closed && !last && !renew()) {
            sendBatch(batch, true);
            break;
        }
        applyInterest(changes);
        if (ticket != 0)
            confirmInterest(changes, ticket);
        endInterestRound(ticket);
        if (moveBack)
            failBack();
        sendBatch(batch, last);
        announceNumbers(last);
        releaseRetired(false);
        sampleClientBuffer();
        auto later = std::chrono::steady_clock::now();
        if (!last && state != LinkState::Connected && later - lastCheck >= kCheckInterval)
            diagnose(false);
        if (later - lastCount >= kWorkerTick || last) {
            countInboundDrops();
            reportLosses();
            lastCount = later;
        }
        if (last)
            break;
        lock.lock();
    }
    leave();
}

// Sends in order while connected; what is left when the connection goes
// goes back to the head of the queue.  The last batch, when the link
// stops unconnected, has nowhere to go and is counted as dropped.
void FederationLink::Impl::sendBatch(std::deque<Outgoing>& batch, bool last)
{
    while (!batch.empty()) {
        if (state != LinkState::Connected) {
            if (last) {
                for (std::size_t i = 0; i < batch.size(); ++i)
                    countDrop("the service stopped before the cluster could be reached");
                inFlightBytes = 0;
                inFlightMessages = 0;
                batch.clear();
                return;
            }
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                outgoingBytes += it->subject.size() + it->body.size();
                outgoing.push_front(std::move(*it));
            }
            inFlightBytes = 0;
            inFlightMessages = 0;
            batch.clear();
            return;
        }
        Outgoing& message = batch.front();
        send(message);
        inFlightBytes -= message.subject.size() + message.body.size();
        --inFlightMessages;
        batch.pop_front();
    }
}

void FederationLink::Impl::endInterestRound(std::uint64_t ticket)
{
    std::vector<std::function<void()>> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ticket > handledTicket)
            handledTicket = ticket;
        auto kept = interestWaiters.begin();
        for (auto& waiter : interestWaiters) {
            if (waiter.first <= handledTicket)
                done.push_back(std::move(waiter.second));
            else
                *kept++ = std::move(waiter);
        }
        interestWaiters.erase(kept, interestWaiters.end());
    }
    for (auto& then : done)
        then();
}

// A flush is a round trip: once the server answers it, it has every
// subscription sent before, and a message published to it after reaches
// this site.
void FederationLink::Impl::confirmInterest(const std::map<std::string, bool>& changes, std::uint64_t ticket)
{
    bool added = false;
    for (const auto& change : changes)
        added = added || change.second;
    if (!added || !failed.empty() || state != LinkState::Connected || connection == nullptr ||
        config.subscribeWaitMillis == 0)
        return;
    if (natsConnection_FlushTimeout(connection, config.subscribeWaitMillis) != NATS_OK)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ticket > confirmedTicket)
            confirmedTicket = ticket;
    }
    confirmed.notify_all();
}

void FederationLink::Impl::applyInterest(const std::map<std::string, bool>& changes)
{
    for (const auto& change : changes) {
        if (change.second)
            wanted.insert(change.first);
        else
            wanted.erase(change.first);
        {
            std::lock_guard<std::mutex> lock(gapMutex);
            if (change.second)
                followed.insert(change.first);
            else
                followed.erase(change.first);
        }
        failed.erase(change.first);
        reconcile(change.first);
    }
    if (changes.empty() && !failed.empty()) {
        std::set<std::string> again;
        again.swap(failed);
        for (const std::string& topic : again)
            reconcile(topic);
    }
    subscriptionCount = subscribed.size();
}

void FederationLink::Impl::reconcile(const std::string& topic)
{
    const bool want = wanted.count(topic) != 0;
    auto it = subscribed.find(topic);
    if (want && it == subscribed.end()) {
        natsSubscription* subscription = nullptr;
        natsStatus s = natsConnection_Subscribe(&subscription, connection, subjectFor(config.subjectPrefix, topic).c_str(),
                                                &Impl::onMessage, this);
        if (s == NATS_OK) {
            watchCompletion(subscription);
            s = natsSubscription_SetPendingLimits(subscription, static_cast<int>(config.pendingMessages),
                                                  static_cast<int>(config.pendingBytes));
            if (s != NATS_OK) {
                natsSubscription_Unsubscribe(subscription);
                natsSubscription_Destroy(subscription);
            }
        }
        if (s == NATS_OK) {
            subscribed.emplace(topic, subscription);
        } else {
            if (failed.empty())
                note(events.error, "federation: cannot subscribe a topic in the cluster: " + describe(s) +
                                       "; trying again");
            failed.insert(topic);
        }
    } else if (!want && it != subscribed.end()) {
        int64_t dropped = 0;
        if (natsSubscription_GetDropped(it->second, &dropped) == NATS_OK && dropped > 0)
            droppedInByEnded += static_cast<std::uint64_t>(dropped);
        natsSubscription_Unsubscribe(it->second);
        natsSubscription_Destroy(it->second);
        subscribed.erase(it);
        std::lock_guard<std::mutex> lock(gapMutex);
        gaps.forgetTopic(topic);
    }
}


void FederationLink::Impl::sampleClientBuffer()
{
    const int buffered = connection != nullptr ? natsConnection_Buffered(connection) : 0;
    clientBuffered = buffered > 0 ? static_cast<std::uint64_t>(buffered) : 0;
    if (buffered <= 0)
        bufferedSince = 0;
    else if (bufferedSince == 0)
        bufferedSince = steadyNanos();
}

// Connected, but what is handed over does not leave: a publish has waited
// for the socket, or bytes have stayed unwritten, for a ping interval.
bool FederationLink::Impl::stalled() const
{
    const std::int64_t limit = static_cast<std::int64_t>(config.pingIntervalMillis) * 1000000;
    const std::int64_t now = steadyNanos();
    const std::int64_t sending = sendingSince;
    const std::int64_t buffered = bufferedSince;
    return (sending != 0 && now - sending > limit) || (buffered != 0 && now - buffered > limit);
}

natsStatus FederationLink::Impl::publishMarked(const std::string& subject, const std::string& body)
{
    natsMsg* message = nullptr;
    natsStatus s =
        natsMsg_Create(&message, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    if (s == NATS_OK)
        s = natsMsgHeader_Set(message, kOriginHeader, site.c_str());
    if (s == NATS_OK) {
        sendingSince = steadyNanos();
        s = natsConnection_PublishMsg(connection, message);
        sendingSince = 0;
    }
    natsMsg_Destroy(message);
    return s;
}

void FederationLink::Impl::send(Outgoing& outgoingMessage)
{
    const std::uint64_t number = sequences.peek(outgoingMessage.topic);
    setEnvelopeSequence(outgoingMessage.body, number);
    const natsStatus s = publishMarked(outgoingMessage.subject, outgoingMessage.body);
    if (s == NATS_OK) {
        // A message dropped here is counted here, so it takes no number.
        sequences.taken(outgoingMessage.topic);
        ++published;
        numberGiven(outgoingMessage.topic, number);
        return;
    }
    countDrop(s == NATS_INSUFFICIENT_BUFFER ? "the buffer for the cluster is full (FederationBufferBytes)"
              : s == NATS_MAX_PAYLOAD      ? "it is larger than the cluster's max_payload"
                                           : natsStatus_GetText(s));
}

void FederationLink::Impl::diagnose(bool atStart)
{
    lastCheck = std::chrono::steady_clock::now();
    if (state == LinkState::Connected) {
        problemLogged.clear();
        return;
    }
    const ConnectFailure failure = connectOnce(config, "relaygated " + site + " check");
    if (state == LinkState::Connected || failure.text.empty())
        return;   // it is up now
    setProblem(failure.text);
    if (failure.text == problemLogged)
        return;
    problemLogged = failure.text;
    note(failure.configurationFault ? events.error : events.warning,
         "federation: cannot connect to the cluster: " + failure.text +
             (atStart ? "; serving locally" : "") + "; trying again every " +
             std::to_string(config.reconnectWaitMillis) + " ms");
}

bool FederationLink::Impl::countGap(const std::string& origin, const std::string& topic, std::uint64_t sequence)
{
    std::lock_guard<std::mutex> lock(gapMutex);
    const GapCounter::Arrival arrival = gaps.arrived(origin, topic, sequence);
    if (arrival.repeat)
        return false;
    if (arrival.late) {
        // Counted lost when a later one came; it was only overtaken.
        --lost;
        ++late;
        auto unreported = unreportedLoss.find(origin);
        if (unreported != unreportedLoss.end() && --unreported->second == 0)
            unreportedLoss.erase(unreported);
        return true;
    }
    countMissing(origin, arrival.missing);
    return true;
}

void FederationLink::Impl::countMissing(const std::string& origin, std::uint64_t missing)
{
    if (missing == 0)
        return;
    lost += missing;
    unreportedLoss[origin] += missing;
}

natsSubscription* FederationLink::Impl::subscribeNumbers(natsConnection* nc)
{
    if (config.sequenceAnnounceMillis == 0 || nc == nullptr)
        return nullptr;
    natsSubscription* subscription = nullptr;
    const natsStatus s =
        natsConnection_Subscribe(&subscription, nc, numbersSubjectName.c_str(), &Impl::onMessage, this);
    if (s != NATS_OK) {
        note(events.error, "federation: cannot subscribe to the other sites' last numbers: " + describe(s) +
                               "; trying again");
        return nullptr;
    }
    watchCompletion(subscription);
    return subscription;
}

void FederationLink::Impl::receiveNumbers(const std::string& origin, natsMsg* message)
{
    std::vector<LastNumber> numbers;
    switch (decodeAnnouncement(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)),
                               numbers)) {
    case AnnouncementKind::Malformed:
        ++refused;
        return;
    case AnnouncementKind::Request:
        numbersAsked = true;
        return;
    case AnnouncementKind::LastNumbers:
        break;
    }
    std::lock_guard<std::mutex> lock(gapMutex);
    for (const LastNumber& entry : numbers) {
        // A topic of no interest here was never meant for this site.
        if (followed.count(entry.topic) != 0)
            countMissing(origin, gaps.announced(origin, entry.topic, entry.number));
    }
}

void FederationLink::Impl::numberGiven(const std::string& topic, std::uint64_t number)
{
    if (config.sequenceAnnounceMillis == 0)
        return;
    if (unannounced.empty()) {
        // Said one interval after the first publication since the last
        // word, not at once: a topic posted to now and then costs one.
        const auto now = std::chrono::steady_clock::now();
        if (nextAnnouncement < now)
            nextAnnouncement = now + std::chrono::milliseconds(config.sequenceAnnounceMillis);
    }
    auto it = unannounced.find(topic);
    if (it != unannounced.end())
        it->second = number;
    else if (unannounced.size() < kSequencedTopics)
        unannounced.emplace(topic, number);
}

std::chrono::milliseconds FederationLink::Impl::untilNumbersDue() const
{
    if (config.sequenceAnnounceMillis == 0 || state != LinkState::Connected ||
        (unannounced.empty() && !numbersAsked && !askDue))
        return kWorkerTick;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAnnouncement -
                                                                            std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(0), std::min<std::chrono::milliseconds>(left, kWorkerTick));
}

void FederationLink::Impl::announceNumbers(bool last)
{
    if (config.sequenceAnnounceMillis == 0 || connection == nullptr || state != LinkState::Connected)
        return;
    if (numbersSubscription == nullptr)
        numbersSubscription = subscribeNumbers(connection);
    if (askDue.exchange(false) && publishMarked(numbersSubjectName, encodeNumbersRequest()) != NATS_OK)
        askDue = true;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now < nextAnnouncement)
        return;
    const bool everything = numbersAsked.exchange(false);
    if (!everything && unannounced.empty())
        return;   // nothing published since: nothing said
    nextAnnouncement = now + std::chrono::milliseconds(config.sequenceAnnounceMillis);
    std::vector<LastNumber> numbers;
    if (everything) {
        sequences.forEachGiven([&numbers](const std::string& topic, std::uint64_t number) {
            numbers.push_back(LastNumber{topic, number});
        });
    } else {
        for (const auto& entry : unannounced)
            numbers.push_back(LastNumber{entry.first, entry.second});
    }
    for (const std::string& body : encodeLastNumbers(numbers, kNumbersBodyBytes)) {
        if (publishMarked(numbersSubjectName, body) != NATS_OK) {
            if (everything)
                numbersAsked = true;
            return;   // said at the next turn
        }
    }
    unannounced.clear();
}

void FederationLink::Impl::reportLosses()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    {
        std::lock_guard<std::mutex> lock(gapMutex);
        for (auto it = lossReported.begin(); it != lossReported.end();) {
            if (now - it->second >= kLossLogInterval && unreportedLoss.count(it->first) == 0)
                it = lossReported.erase(it);
            else
                ++it;
        }
        for (auto it = unreportedLoss.begin(); it != unreportedLoss.end();) {
            auto reported = lossReported.find(it->first);
            if (reported != lossReported.end() && now - reported->second < kLossLogInterval) {
                ++it;
                continue;
            }
            lines.emplace_back(it->first, it->second);
            lossReported[it->first] = now;
            it = unreportedLoss.erase(it);
        }
    }
    for (const auto& line : lines)
        note(events.warning, "federation: " + std::to_string(line.second) + " message(s) from site " + line.first +
                                 " did not arrive (lost, unless they come late; " + std::to_string(lost.load()) +
                                 " missing from the cluster now)");
}

void FederationLink::Impl::countDrop(const char* why)
{
    std::uint64_t count = ++droppedOut;
    if (worthLogging(count))
        note(events.warning, std::string("federation: a message for the cluster was dropped: ") + why + " (" +
                                 std::to_string(count) + " so far)");
}

void FederationLink::Impl::countInboundDrops()
{
    std::uint64_t total = droppedInByEnded;
    for (const auto& entry : subscribed) {
        int64_t dropped = 0;
        if (natsSubscription_GetDropped(entry.second, &dropped) == NATS_OK && dropped > 0)
            total += static_cast<std::uint64_t>(dropped);
    }
    droppedIn = total;
}

void FederationLink::Impl::destroyConnection()
{
    for (auto& entry : subscribed)
        natsSubscription_Destroy(entry.second);
    subscribed.clear();
    subscriptionCount = 0;
    natsSubscription_Destroy(numbersSubscription);
    numbersSubscription = nullptr;
    natsConnection_Destroy(connection);
    connection = nullptr;
}

namespace {

// host:port of a server address, for telling servers apart.
std::string serverKey(const std::string& url)
{
    std::string key = url;
    const std::size_t scheme = key.find("://");
    if (scheme != std::string::npos)
        key.erase(0, scheme + 3);
    const std::size_t at = key.rfind('@');
    if (at != std::string::npos)
        key.erase(0, at + 1);
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    const std::size_t bracket = key.rfind(']');
    const std::size_t colon = key.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        key += ":4222";
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

bool FederationLink::Impl::onFirstServer() const
{
    std::lock_guard<std::mutex> lock(serverMutex);
    return !server.empty() && serverKey(server) == serverKey(config.servers.front());
}

// Its own thread: a connection attempt to a server that does not answer
// takes its time, and the worker must not wait for it.
void FederationLink::Impl::probeFirstServer()
{
    FederationConfig firstOnly = config;
    firstOnly.servers.resize(1);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (probeWake.wait_for(lock, std::chrono::milliseconds(config.failBackMillis), [this] { return quit; }))
            break;
        if (state != LinkState::Connected || onFirstServer() || failBackDue)
            continue;
        lock.unlock();
        const bool takes = connectOnce(firstOnly, "relaygated " + site + " check").text.empty();
        nats_ReleaseThreadMemory();
        lock.lock();
        if (takes && !quit) {
            failBackDue = true;
            wake.notify_one();
        }
    }
}

// Back to the first server without losing what is on its way: the new
// connection has every subscription (confirmed by a flush) before the old
// one is drained, which delivers what it still holds and writes what was
// handed to it; what comes through both meanwhile is routed once.
void FederationLink::Impl::failBack()
{
    {
        std::lock_guard<std::mutex> lock(leftMutex);
        if (!left.empty())
            return;   // the last move is still draining
    }
    if (state != LinkState::Connected || onFirstServer())
        return;
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_Connect(&nc, options);
    char url[512] = {0};
    if (s != NATS_OK || natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK ||
        serverKey(url) != serverKey(config.servers.front())) {
        // The first server is gone again, or another took the connection.
        if (nc != nullptr) {
            leaveAlone(nc);
            natsConnection_Close(nc);
        }
        return;
    }
    std::unordered_map<std::string, natsSubscription*> moved;
    overlapping = true;
    for (const std::string& topic : wanted) {
        natsSubscription* subscription = nullptr;
        s = natsConnection_Subscribe(&subscription, nc, subjectFor(config.subjectPrefix, topic).c_str(),
                                     &Impl::onMessage, this);
        if (s == NATS_OK) {
            watchCompletion(subscription);
            s = natsSubscription_SetPendingLimits(subscription, static_cast<int>(config.pendingMessages),
                                                  static_cast<int>(config.pendingBytes));
        }
        if (subscription != nullptr)
            moved.emplace(topic, subscription);
        if (s != NATS_OK)
            break;
    }
    natsSubscription* movedNumbers = s == NATS_OK ? subscribeNumbers(nc) : nullptr;
    if (s == NATS_OK)
        s = natsConnection_FlushTimeout(nc, kLeaveFlushMillis);
    std::vector<natsSubscription*> subscriptions;
    if (s != NATS_OK) {
        for (auto& entry : moved)
            subscriptions.push_back(entry.second);
        if (movedNumbers != nullptr)
            subscriptions.push_back(movedNumbers);
        leaveAlone(nc, std::move(subscriptions));
        natsConnection_Close(nc);
        return;
    }
    natsConnection* old = connection;
    countInboundDrops();
    droppedInByEnded = droppedIn;
    for (auto& entry : subscribed)
        subscriptions.push_back(entry.second);
    if (numbersSubscription != nullptr)
        subscriptions.push_back(numbersSubscription);
    leaveAlone(old, std::move(subscriptions));
    subscribed.swap(moved);
    numbersSubscription = movedNumbers;
    connection = nc;
    failed.clear();
    subscriptionCount = subscribed.size();
    rememberServer(nc);
    ++failBacks;
    note(events.info, "federation: back on the first server, " + currentServer());
    // What was handed to the old connection leaves through it.
    natsConnection_FlushTimeout(old, kLeaveFlushMillis);
    if (natsConnection_DrainTimeout(old, kLeaveFlushMillis) != NATS_OK)
        natsConnection_Close(old);
}

void FederationLink::Impl::releaseRetired(bool force)
{
    std::vector<std::pair<natsConnection*, LeftConnection>> done;
    {
        std::lock_guard<std::mutex> lock(leftMutex);
        for (auto it = left.begin(); it != left.end();) {
            if (it->second.closed || force) {
                done.emplace_back(it->first, std::move(it->second));
                it = left.erase(it);
            } else {
                ++it;
            }
        }
        if (left.empty())
            overlapping = false;
    }
    for (auto& entry : done) {
        if (!entry.second.closed)
            natsConnection_Close(entry.first);
        for (natsSubscription* subscription : entry.second.subscriptions)
            natsSubscription_Destroy(subscription);
        natsConnection_Destroy(entry.first);
    }
}

void FederationLink::Impl::leave()
{
    leaving = true;
    releaseRetired(true);
    if (connection != nullptr) {
        // What was handed to the client a moment ago should still leave.
        if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED)
            natsConnection_FlushTimeout(connection, kLeaveFlushMillis);
        countInboundDrops();
        natsConnection_Close(connection);
        destroyConnection();
    }
    nats_ReleaseThreadMemory();
}

void FederationLink::Impl::receive(natsMsg* message)
{
    if (leaving)
        return;
    const char* origin = nullptr;
    if (natsMsgHeader_Get(message, kOriginHeader, &origin) != NATS_OK || origin == nullptr ||
        std::char_traits<char>::length(origin) > kMaxOriginBytes) {
        ++refused;
        return;
    }
    const char* subject = natsMsg_GetSubject(message);
    if (subject != nullptr && numbersSubjectName == subject) {
        if (site != origin)
            receiveNumbers(origin, message);
        return;
    }
    if (site == origin) {
        ++echoes;
        return;
    }
    service::RoutedMessage routed;
    std::uint64_t sequence = 0;
    if (!decodeEnvelope(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)), routed,
                        sequence)) {
        ++refused;
        return;
    }
    // Whatever becomes of it, it took its number: what is missing before
    // it never came.
    // A number seen before is a copy (through the old connection and the
    // new one while moving servers, say).  A 1 may also be a sender that
    // counts the topic anew, so it is taken for a copy only while moving.
    if (sequence != 0 && !countGap(origin, routed.topic, sequence) && (sequence != 1 || overlapping)) {
        ++duplicates;
        return;
    }
    if (subject == nullptr || subjectFor(config.subjectPrefix, routed.topic) != subject ||
        routed.messageId.size() > kMaxMessageIdBytes) {
        ++refused;
        return;
    }
    if (!window.firstSighting(origin, routed.messageId)) {
        ++duplicates;
        return;
    }
    if (inbound(std::move(routed), origin))
        ++received;
    else
        ++refused;
}

FederationLink::FederationLink(FederationConfig config, InboundRoute inbound, Events events)
    : m_impl(new Impl(std::move(config), std::move(inbound), std::move(events)))
{
}

FederationLink::~FederationLink()
{
    stop();
}

bool FederationLink::start(std::string& error)
{
    Impl& impl = *m_impl;
    if (impl.started)
        return true;
    if (!impl.buildOptions(error)) {
        natsOptions_Destroy(impl.options);
        impl.options = nullptr;
        nats_CloseAndWait(kCloseWaitMillis);
        return false;
    }
    impl.started = true;
    impl.state = LinkState::Connecting;
    impl.unreachableSince = steadyNanos();
    impl.worker = std::thread([&impl] { impl.run(); });
    if (impl.config.failBackMillis != 0 && impl.config.servers.size() > 1)
        impl.failBackProbe = std::thread([&impl] { impl.probeFirstServer(); });
    return true;
}

void FederationLink::publish(const service::RoutedMessage& message)
{
    Impl& impl = *m_impl;
    Outgoing item{message.topic, subjectFor(impl.config.subjectPrefix, message.topic),
                  encodeSequencedEnvelope(message)};
    const std::size_t size = item.subject.size() + item.body.size();
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (impl.quit || !impl.started)
            return;
        if (impl.outgoingBytes + size <= impl.config.bufferBytes) {
            impl.outgoingBytes += size;
            impl.outgoing.push_back(std::move(item));
            impl.wake.notify_one();
            return;
        }
    }
    impl.countDrop("the buffer for the cluster is full (FederationBufferBytes)");
}

std::uint64_t FederationLink::setInterest(const std::string& topic, bool wanted)
{
    Impl& impl = *m_impl;
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.quit)
        return 0;
    impl.interestChanges[topic] = wanted;
    impl.wake.notify_one();
    return wanted ? ++impl.interestTickets : 0;
}

bool FederationLink::awaitInterest(std::uint64_t ticket, std::chrono::milliseconds timeout)
{
    Impl& impl = *m_impl;
    if (ticket == 0)
        return true;
    std::unique_lock<std::mutex> lock(impl.mutex);
    return impl.confirmed.wait_for(lock, timeout, [&] { return impl.quit || impl.confirmedTicket >= ticket; }) &&
           impl.confirmedTicket >= ticket;
}

bool FederationLink::whenInterestConfirmed(std::uint64_t ticket, std::function<void()> then)
{
    Impl& impl = *m_impl;
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (ticket == 0 || impl.quit || ticket <= impl.handledTicket || impl.config.subscribeWaitMillis == 0 ||
        impl.state != LinkState::Connected)
        return false;
    impl.interestWaiters.emplace_back(ticket, std::move(then));
    return true;
}

std::chrono::milliseconds FederationLink::subscribeWait() const
{
    return std::chrono::milliseconds(m_impl->config.subscribeWaitMillis);
}

namespace {

// At least what the message takes of the buffer in its cluster form.
std::size_t bufferedSize(const std::string& prefix, const service::RoutedMessage& message)
{
    constexpr std::size_t kEnvelopeFixedBytes = 64;
    return subjectFor(prefix, message.topic).size() + kEnvelopeFixedBytes + message.topic.size() +
           message.replyTopic.size() + message.type.size() + message.sessionId.size() + message.messageId.size() +
           message.payloadXml.size();
}

}  // namespace

bool FederationLink::holdForRoom(const service::RoutedMessage& message, std::chrono::steady_clock::time_point until,
                                 std::function<void()> then)
{
    Impl& impl = *m_impl;
    const std::size_t size = bufferedSize(impl.config.subjectPrefix, message);
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.quit || !impl.started || size > impl.config.bufferBytes ||
        impl.outgoingBytes + size <= impl.config.bufferBytes)
        return false;
    const auto now = std::chrono::steady_clock::now();
    impl.roomWaiters.erase(std::remove_if(impl.roomWaiters.begin(), impl.roomWaiters.end(),
                                          [&](const auto& waiter) { return waiter.first < now; }),
                           impl.roomWaiters.end());
    impl.roomWaiters.emplace_back(until, std::move(then));
    return true;
}

void FederationLink::countHeldSend()
{
    ++m_impl->heldSends;
}

FederationStatus FederationLink::status() const
{
    const Impl& impl = *m_impl;
    FederationStatus status;
    const LinkState state = impl.state.load();
    status.state = state == LinkState::Connected && impl.stalled() ? "stalled" : stateName(state);
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        status.queued = impl.outgoing.size() + impl.inFlightMessages;
        status.pending = impl.outgoingBytes + impl.inFlightBytes + impl.clientBuffered;
    }
    {
        std::lock_guard<std::mutex> lock(impl.serverMutex);
        status.server = impl.server;
    }
    {
        std::lock_guard<std::mutex> lock(impl.serverMutex);
        status.error = impl.problem;
    }
    status.reconnects = impl.reconnects;
    status.published = impl.published;
    status.received = impl.received;
    status.droppedOut = impl.droppedOut;
    status.droppedIn = impl.droppedIn;
    status.dropped = status.droppedOut + status.droppedIn;
    status.duplicates = impl.duplicates;
    status.lost = impl.lost;
    status.late = impl.late;
    status.refused = impl.refused;
    status.echoes = impl.echoes;
    status.subscriptions = impl.subscriptionCount;
    status.heldSends = impl.heldSends;
    status.failBacks = impl.failBacks;
    return status;
}

void FederationLink::stop()
{
    Impl& impl = *m_impl;
    if (!impl.started || impl.stopped)
        return;
    impl.stopped = true;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.quit = true;
    }
    impl.wake.notify_all();
    impl.probeWake.notify_all();
    impl.confirmed.notify_all();
    if (impl.failBackProbe.joinable())
        impl.failBackProbe.join();
    impl.worker.join();
    {
        // Whoever waits is answered by its own deadline or the server's stop.
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.interestWaiters.clear();
        impl.roomWaiters.clear();
    }
    impl.awaitSubscriptionsComplete();
    natsOptions_Destroy(impl.options);
    impl.options = nullptr;
    // Joins the client's own threads (delivery, flusher, reader), after which
    // no callback can run, and frees the library's memory.
    nats_CloseAndWait(kCloseWaitMillis);
    impl.state = LinkState::Stopped;
    {
        std::lock_guard<std::mutex> lock(impl.serverMutex);
        impl.server.clear();
    }
}

bool FederationLink::checkCluster(const FederationConfig& config, std::string& outcome)
{
    const ConnectFailure failure = connectOnce(config, "relaygated check");
    nats_CloseAndWait(kCloseWaitMillis);
    outcome = failure.text.empty() ? "the cluster takes this site's connection" : failure.text;
    return !failure.configurationFault;
}

const std::string& FederationLink::siteId() const
{
    return m_impl->site;
}

}  // namespace federation
}  // namespace relaygate
