// relaygate_bench_federation: what federation costs.  A two-node NATS
// cluster on loopback and two relaygated sites of one domain, each on its
// own node, as on two machines.  It measures, one message at a time:
//   - post -> onMessage within one site (poster and listener at site A),
//   - post -> onMessage across sites (the same posts, listener at site B),
//   - a raw NATS publish -> subscriber callback, node 0 to node 1,
// and the cross-site throughput of posts sent back to back, with the count
// of messages lost.  Figures are medians and 99th percentiles, and ratios
// within the same run; the goal is that federation adds no more than the
// NATS hop itself: cross-site <= one-site + 1.5 x raw NATS.
//
//   relaygate_bench_federation [--messages N] [--burst M]
//
// The hosts are this program again, in the roles "listener" and "poster".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <nats/nats.h>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/IMessageSink.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#include "FederationSite.h"
#include "MonotonicClock.h"
#include "NatsCluster.h"
#include "SubjectCodec.h"
#include "TestEnvironment.h"

namespace {

using relaygate::bench::nowNs;
using relaygate::testing::ChildProcess;
using relaygate::testing::FederationSite;
using relaygate::testing::NatsCluster;

const char kDomain[] = "bench";
const char kTopic[] = "bench.latency";
constexpr std::size_t kWarmUp = 50;
constexpr auto kWait = std::chrono::seconds(30);

// ---- the host roles -------------------------------------------------------

// Prints "got <seq> <latency ns> <arrival ns>" for every message whose text
// is "<seq> <sent ns>".
class TimingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        const std::int64_t now = nowNs();
        auto text = boost::dynamic_pointer_cast<TextPayload>(message->getPayload());
        if (!text)
            return;
        unsigned long long seq = 0;
        long long sent = 0;
        if (std::sscanf(text->text().c_str(), "%llu %lld", &seq, &sent) != 2)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::printf("got %llu %lld %lld\n", seq, static_cast<long long>(now - sent), static_cast<long long>(now));
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

int runListener(const std::string& domain)
{
    Relaygate::init(domain);
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    TimingSink sink;
    if (dispatcher->registerSubscriber(&sink, kTopic) != MessageDispatcher::Success)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    dispatcher->removeSubscriber(&sink, "");
    return 0;
}

bool postStamped(unsigned long long seq)
{
    CommonMessageProperties properties;
    properties.targetTopic = kTopic;
    auto message = boost::make_shared<LocalMessage>(properties);
    std::string error;
    message->setPayload(
        TextPayload::create(std::to_string(seq) + " " + std::to_string(nowNs()), error));
    return MessageDispatcher::getInstance()->postMessage(message) == MessageDispatcher::Success;
}

// "post <seq>" posts one message; "burst <first> <count>" posts count
// messages back to back and prints "burst <start ns>".
int runPoster(const std::string& domain)
{
    Relaygate::init(domain);
    std::string line;
    while (std::getline(std::cin, line)) {
        unsigned long long seq = 0;
        unsigned long long count = 0;
        if (std::sscanf(line.c_str(), "post %llu", &seq) == 1) {
            if (!postStamped(seq))
                return 1;
            std::printf("posted %llu\n", seq);
        } else if (std::sscanf(line.c_str(), "burst %llu %llu", &seq, &count) == 2) {
            const std::int64_t start = nowNs();
            for (unsigned long long i = 0; i < count; ++i) {
                if (!postStamped(seq + i))
                    return 1;
            }
            std::printf("burst %lld\n", static_cast<long long>(start));
        }
        std::fflush(stdout);
    }
    return 0;
}

// ---- the measurement ------------------------------------------------------

struct Figures {
    std::vector<double> micros;

    double percentile(double p) const
    {
        if (micros.empty())
            return 0;
        std::vector<double> sorted = micros;
        std::sort(sorted.begin(), sorted.end());
        std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(index, sorted.size() - 1)];
    }
    double median() const { return percentile(0.5); }
    double p99() const { return percentile(0.99); }
};

// Latency of the `seq`th message from a listener's "got" lines.
bool latencyOf(ChildProcess& listener, std::size_t count, unsigned long long seq, double& micros)
{
    if (!listener.waitForLines("got ", count, kWait))
        return false;
    unsigned long long got = 0;
    long long latency = 0;
    long long arrival = 0;
    const std::vector<std::string> lines = listener.linesStartingWith("got ");
    if (std::sscanf(lines[count - 1].c_str(), "got %llu %lld %lld", &got, &latency, &arrival) != 3 || got != seq)
        return false;
    micros = static_cast<double>(latency) / 1000.0;
    return true;
}

struct RawNats {
    natsConnection* publisher = nullptr;
    natsConnection* subscriber = nullptr;
    natsSubscription* subscription = nullptr;
    std::mutex mutex;
    std::condition_variable arrived;
    std::int64_t lastLatency = -1;

    static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
    {
        const std::int64_t now = nowNs();
        RawNats* self = static_cast<RawNats*>(closure);
        std::string text(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
        natsMsg_Destroy(message);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lastLatency = now - std::stoll(text);
        self->arrived.notify_all();
    }

    ~RawNats()
    {
        natsSubscription_Destroy(subscription);
        natsConnection_Destroy(subscriber);
        natsConnection_Destroy(publisher);
        nats_CloseAndWait(5000);
    }
};

bool measureRawNats(NatsCluster& cluster, std::size_t messages, Figures& figures)
{
    RawNats raw;
    const std::string subject = "bench.raw";
    // The fastest plain publisher: written at once, as the link does.
    natsOptions* options = nullptr;
    bool ready = natsOptions_Create(&options) == NATS_OK && natsOptions_SetURL(options, cluster.url(0).c_str()) == NATS_OK &&
                 natsOptions_SetSendAsap(options, true) == NATS_OK &&
                 natsConnection_Connect(&raw.publisher, options) == NATS_OK;
    natsOptions_Destroy(options);
    if (!ready ||
        natsConnection_ConnectTo(&raw.subscriber, cluster.url(1).c_str()) != NATS_OK ||
        natsConnection_Subscribe(&raw.subscription, raw.subscriber, subject.c_str(), &RawNats::onMessage, &raw) !=
            NATS_OK ||
        natsConnection_Flush(raw.subscriber) != NATS_OK)
        return false;
    if (!cluster.waitForInterest(0, subject, 1))
        return false;
    for (std::size_t i = 0; i < messages + kWarmUp; ++i) {
        {
            std::lock_guard<std::mutex> lock(raw.mutex);
            raw.lastLatency = -1;
        }
        const std::string stamp = std::to_string(nowNs());
        if (natsConnection_PublishString(raw.publisher, subject.c_str(), stamp.c_str()) != NATS_OK)
            return false;
        std::unique_lock<std::mutex> lock(raw.mutex);
        if (!raw.arrived.wait_for(lock, kWait, [&] { return raw.lastLatency >= 0; }))
            return false;
        if (i >= kWarmUp)
            figures.micros.push_back(static_cast<double>(raw.lastLatency) / 1000.0);
    }
    return true;
}

std::unique_ptr<ChildProcess> startRole(FederationSite& site, const std::string& role, const char* self)
{
    ChildProcess::Options options;
    options.environment = site.environment();
    options.pipeInput = true;
    return std::make_unique<ChildProcess>(std::vector<std::string>{self, "--role", role, kDomain}, options);
}

void printRow(const char* name, const Figures& figures)
{
    std::printf("  %-34s %10.1f us %10.1f us   (%zu messages)\n", name, figures.median(), figures.p99(),
                figures.micros.size());
}

int runBench(const char* self, std::size_t messages, std::size_t burst)
{
    relaygate::testing::TestEnvironment env;
    NatsCluster cluster(env.root(), 2);
    auto siteKeys = [&](std::size_t node) {
        return std::map<std::string, std::string>{{"FederationServers", cluster.serverList(node)},
                                                  {"LogLevel", "warning"},
                                                  {"QueueLimit", "1000000"}};
    };
    FederationSite a(env.root(), "a", kDomain, siteKeys(0));
    FederationSite b(env.root(), "b", kDomain, siteKeys(1));
    a.start();
    b.start();
    if (!a.waitUntilConnected() || !b.waitUntilConnected()) {
        std::cerr << "the sites did not connect to the cluster" << std::endl;
        return 1;
    }
    auto atA = startRole(a, "listener", self);
    auto atB = startRole(b, "listener", self);
    auto poster = startRole(a, "poster", self);
    if (!atA->waitForLine("ready", kWait) || !atB->waitForLine("ready", kWait) ||
        !cluster.waitForInterest(0, relaygate::federation::subjectFor(std::string("relaygate.") + kDomain, kTopic),
                                 2)) {
        std::cerr << "the listeners did not subscribe" << std::endl;
        return 1;
    }

    Figures oneSite;
    Figures crossSite;
    Figures rawNats;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < messages + kWarmUp; ++i) {
        ++seen;
        double local = 0;
        double remote = 0;
        if (!poster->writeLine("post " + std::to_string(seen)) || !latencyOf(*atA, seen, seen, local) ||
            !latencyOf(*atB, seen, seen, remote)) {
            std::cerr << "message " << seen << " did not arrive once at both sites" << std::endl;
            return 1;
        }
        if (i >= kWarmUp) {
            oneSite.micros.push_back(local);
            crossSite.micros.push_back(remote);
        }
    }
    if (!measureRawNats(cluster, messages, rawNats)) {
        std::cerr << "the raw NATS measurement failed" << std::endl;
        return 1;
    }

    // Throughput across sites: a burst posted back to back.
    if (!poster->writeLine("burst " + std::to_string(seen + 1) + " " + std::to_string(burst)) ||
        !poster->waitForLine("burst ", kWait * 4)) {
        std::cerr << "the burst was not posted" << std::endl;
        return 1;
    }
    long long burstStart = 0;
    std::sscanf(poster->linesStartingWith("burst ").back().c_str(), "burst %lld", &burstStart);
    const bool allArrived = atB->waitForLines("got ", seen + burst, kWait * 4);
    atB->drain();
    const std::vector<std::string> gotB = atB->linesStartingWith("got ");
    std::size_t burstReceived = gotB.size() - seen;
    long long lastArrival = 0;
    unsigned long long seq = 0;
    long long latency = 0;
    std::sscanf(gotB.back().c_str(), "got %llu %lld %lld", &seq, &latency, &lastArrival);
    const double seconds = static_cast<double>(lastArrival - burstStart) / 1e9;
    const nlohmann::json federationA = a.federation();
    const nlohmann::json federationB = b.federation();

    for (ChildProcess* host : {poster.get(), atA.get(), atB.get()})
        host->finish(kWait);
    a.stop();
    b.stop();

    std::printf("Federation latency, post -> onMessage, one message at a time (after %zu warm-up):\n", kWarmUp);
    std::printf("  %-34s %13s %13s\n", "", "median", "p99");
    printRow("one site (A -> A)", oneSite);
    printRow("cross site (A -> B)", crossSite);
    printRow("raw NATS publish -> callback", rawNats);
    const double added = crossSite.median() - oneSite.median();
    std::printf("\nRatios (medians, same run):\n");
    std::printf("  %-34s %6.2f\n", "cross site / one site", crossSite.median() / oneSite.median());
    std::printf("  %-34s %6.2f  (goal: at most 1.50)\n", "(cross - one site) / raw NATS", added / rawNats.median());
    std::printf("  goal cross site <= one site + 1.5 x raw NATS: %.1f us <= %.1f us: %s\n", crossSite.median(),
                oneSite.median() + 1.5 * rawNats.median(),
                crossSite.median() <= oneSite.median() + 1.5 * rawNats.median() ? "met" : "NOT met");
    std::printf("\nCross-site throughput, %zu posts back to back from one host:\n", burst);
    std::printf("  %zu of %zu arrived at B in %.3f s: %.0f messages/s; lost %zu; federation dropped A %lld, B %lld\n",
                burstReceived, burst, seconds, static_cast<double>(burstReceived) / seconds, burst - burstReceived,
                federationA.value("dropped", -1LL), federationB.value("dropped", -1LL));
    return allArrived && burstReceived == burst ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--role")
        return args[1] == "listener" ? runListener(args[2]) : args[1] == "poster" ? runPoster(args[2]) : 2;
    std::size_t messages = 1000;
    std::size_t burst = 5000;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--messages")
            messages = std::stoul(args[i + 1]);
        else if (args[i] == "--burst")
            burst = std::stoul(args[i + 1]);
        else
            args.clear();
    }
    if (args.size() % 2 != 0 || messages == 0 || burst == 0) {
        std::cerr << "usage: relaygate_bench_federation [--messages N] [--burst M]" << std::endl;
        return 2;
    }
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';
    try {
        return runBench(self, messages, burst);
    } catch (const std::exception& e) {
        std::cerr << "relaygate_bench_federation: " << e.what() << std::endl;
        return 1;
    }
}
