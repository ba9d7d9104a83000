// relaygate_bench_federation: what federation costs.  A two-node NATS
// cluster on loopback and two relaygated sites of one domain, each on its
// own node, as on two machines, and a third site without federation.  It
// measures, one message at a time, at 1 KiB and at 64 KiB:
//   - post -> onMessage within one site (poster and listener at site A),
//   - post -> onMessage across sites (the same posts, listener at site B),
//   - a raw NATS publish -> subscriber callback, node 0 to node 1,
// then the cross-site throughput of posts sent back to back, with the count
// of messages lost, and relaygated's CPU time per message of a paced
// stream with federation on (A publishes, B delivers) and off (one site
// does both).  Figures are medians and 99th percentiles, and ratios within
// the same run; the goal is that federation adds no more than the NATS hop
// itself: cross-site <= one-site + 1.5 x raw NATS.
//
// As relaygate_bench does, every figure is measured with idle CPUs left as
// they are, and again with /dev/cpu_dma_latency held at 0 (idle CPUs kept
// polling) as a second column, unless --cpu-idle any.
//
//   relaygate_bench_federation [--messages N] [--burst M] [--cpu-messages K] [--cpu-idle both|any]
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
#include <set>
#include <string>
#include <thread>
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

#include "CpuIdleHold.h"
#include "FederationSite.h"
#include "MonotonicClock.h"
#include "NatsCluster.h"
#include "ProcessStatus.h"
#include "SubjectCodec.h"
#include "SubscribedChild.h"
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

int runListener(const std::string& domain, const std::string& topic)
{
    TimingSink sink;
    return relaygate::bench::listenUntilInputEnds(domain, topic, sink);
}

// "<seq> <sent ns> " padded to `bytes`.
bool postStamped(const std::string& topic, unsigned long long seq, std::size_t bytes)
{
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    auto message = boost::make_shared<LocalMessage>(properties);
    std::string text = std::to_string(seq) + " " + std::to_string(nowNs()) + " ";
    if (text.size() < bytes)
        text.resize(bytes, 'x');
    std::string error;
    message->setPayload(TextPayload::create(text, error));
    return MessageDispatcher::getInstance()->postMessage(message) == MessageDispatcher::Success;
}

// "post <seq> <bytes>" posts one message and prints "posted <seq>";
// "burst <first> <count> <bytes>" posts count messages back to back and
// prints "burst <start ns>"; "stream <topic> <first> <count> <rate>
// <bytes>" posts them paced at rate a second and prints "streamed".
int runPoster(const std::string& domain)
{
    Relaygate::init(domain);
    std::string line;
    while (std::getline(std::cin, line)) {
        unsigned long long seq = 0;
        unsigned long long count = 0;
        unsigned long long rate = 0;
        std::size_t bytes = 0;
        char topic[256] = {0};
        if (std::sscanf(line.c_str(), "post %llu %zu", &seq, &bytes) == 2) {
            if (!postStamped(kTopic, seq, bytes))
                return 1;
            std::printf("posted %llu\n", seq);
        } else if (std::sscanf(line.c_str(), "burst %llu %llu %zu", &seq, &count, &bytes) == 3) {
            const std::int64_t start = nowNs();
            for (unsigned long long i = 0; i < count; ++i) {
                if (!postStamped(kTopic, seq + i, bytes))
                    return 1;
            }
            std::printf("burst %lld\n", static_cast<long long>(start));
        } else if (std::sscanf(line.c_str(), "stream %255s %llu %llu %llu %zu", topic, &seq, &count, &rate, &bytes) ==
                       5 &&
                   rate > 0) {
            const auto begin = std::chrono::steady_clock::now();
            for (unsigned long long i = 0; i < count; ++i) {
                std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1000000ull / rate));
                if (!postStamped(topic, seq + i, bytes))
                    return 1;
            }
            std::printf("streamed\n");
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

// Latency of message `seq` from a listener's "got" lines; false when it
// did not arrive in time or arrived more than once.
bool latencyOf(ChildProcess& listener, unsigned long long seq, double& micros)
{
    const std::string prefix = "got " + std::to_string(seq) + " ";
    if (!listener.waitForLine(prefix, kWait))
        return false;
    const std::vector<std::string> lines = listener.linesStartingWith(prefix);
    unsigned long long got = 0;
    long long latency = 0;
    long long arrival = 0;
    if (lines.size() != 1 || std::sscanf(lines[0].c_str(), "got %llu %lld %lld", &got, &latency, &arrival) != 3)
        return false;
    micros = static_cast<double>(latency) / 1000.0;
    return true;
}

// How many distinct messages from `first` to `last` the listener got, and
// the latest arrival among them.
std::size_t receivedBetween(ChildProcess& listener, unsigned long long first, unsigned long long last,
                            long long& lastArrival)
{
    std::set<unsigned long long> distinct;
    for (const std::string& line : listener.linesStartingWith("got ")) {
        unsigned long long seq = 0;
        long long latency = 0;
        long long arrival = 0;
        if (std::sscanf(line.c_str(), "got %llu %lld %lld", &seq, &latency, &arrival) == 3 && seq >= first &&
            seq <= last) {
            distinct.insert(seq);
            lastArrival = std::max(lastArrival, arrival);
        }
    }
    return distinct.size();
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

bool measureRawNats(NatsCluster& cluster, std::size_t messages, std::size_t bytes, Figures& figures)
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
        std::string stamp = std::to_string(nowNs()) + " ";
        if (stamp.size() < bytes)
            stamp.resize(bytes, 'x');
        if (natsConnection_Publish(raw.publisher, subject.c_str(), stamp.data(), static_cast<int>(stamp.size())) !=
            NATS_OK)
            return false;
        std::unique_lock<std::mutex> lock(raw.mutex);
        if (!raw.arrived.wait_for(lock, kWait, [&] { return raw.lastLatency >= 0; }))
            return false;
        if (i >= kWarmUp)
            figures.micros.push_back(static_cast<double>(raw.lastLatency) / 1000.0);
    }
    return true;
}

std::unique_ptr<ChildProcess> startRole(FederationSite& site, const std::vector<std::string>& role, const char* self)
{
    ChildProcess::Options options;
    options.environment = site.environment();
    options.pipeInput = true;
    std::vector<std::string> argv = {self, "--role"};
    argv.insert(argv.end(), role.begin(), role.end());
    return std::make_unique<ChildProcess>(argv, options);
}

const char kCpuTopic[] = "bench.cpu";
constexpr std::size_t kSizes[] = {1024, 65536};
constexpr unsigned kCpuRate = 2000;   // posts a second, as the benchmark's cpu figure

struct Options {
    std::size_t messages = 1000;
    std::size_t burst = 5000;
    std::size_t cpuMessages = 4000;
    bool heldColumn = true;
};

// Everything one pass measures.
struct Pass {
    bool held = false;
    Figures oneSite[2];
    Figures crossSite[2];
    Figures rawNats[2];
    std::size_t burstReceived = 0;
    double burstSeconds = 0;
    double cpuOnA = 0;    // microseconds of relaygated CPU per message
    double cpuOnB = 0;
    double cpuOff = 0;
};

// The sites and hosts of the run, and how many messages each listener got.
struct Bench {
    const char* self;
    const Options& options;
    NatsCluster& cluster;
    FederationSite& a;
    FederationSite& b;
    FederationSite& local;
    std::unique_ptr<ChildProcess> atA, atB, poster, cpuAtB, cpuAtLocal, localPoster;
    std::size_t seen = 0;       // messages on kTopic, at A and at B alike
    std::size_t cpuSeenB = 0;   // on kCpuTopic at B
    std::size_t cpuSeenLocal = 0;
};

pid_t sitePid(const FederationSite& site)
{
    const nlohmann::json status = site.status();
    return status.is_object() ? static_cast<pid_t>(status.value("pid", 0)) : 0;
}

// CPU time of the listed sites' relaygated per message of a paced stream.
bool cpuPerMessage(ChildProcess& poster, ChildProcess& listener, std::size_t& listenerSeen, std::size_t count,
                   const std::vector<pid_t>& pids, std::vector<double>& micros)
{
    std::vector<std::int64_t> before;
    for (pid_t pid : pids)
        before.push_back(relaygate::bench::cpuTimeNs(pid));
    const std::size_t first = listenerSeen + 1;
    if (!poster.writeLine(std::string("stream ") + kCpuTopic + " " + std::to_string(first) + " " +
                          std::to_string(count) + " " + std::to_string(kCpuRate) + " 1024") ||
        !listener.waitForLines("got ", listenerSeen + count, kWait * 4))
        return false;
    listenerSeen += count;
    micros.clear();
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const std::int64_t after = relaygate::bench::cpuTimeNs(pids[i]);
        if (before[i] < 0 || after < 0)
            return false;
        micros.push_back(static_cast<double>(after - before[i]) / 1000.0 / static_cast<double>(count));
    }
    return poster.waitForLine("streamed", kWait);
}

bool measurePass(Bench& bench, Pass& pass)
{
    for (std::size_t size = 0; size < 2; ++size) {
        const std::size_t bytes = kSizes[size];
        for (std::size_t i = 0; i < bench.options.messages + kWarmUp; ++i) {
            ++bench.seen;
            double local = 0;
            double remote = 0;
            if (!bench.poster->writeLine("post " + std::to_string(bench.seen) + " " + std::to_string(bytes))) {
                std::cerr << "the poster ended" << std::endl;
                return false;
            }
            if (!latencyOf(*bench.atA, bench.seen, local) || !latencyOf(*bench.atB, bench.seen, remote)) {
                std::cerr << "message " << bench.seen << " did not arrive once at both sites (A has "
                          << bench.atA->linesStartingWith("got " + std::to_string(bench.seen) + " ").size()
                          << ", B has " << bench.atB->linesStartingWith("got " + std::to_string(bench.seen) + " ").size()
                          << ")" << std::endl;
                return false;
            }
            if (i >= kWarmUp) {
                pass.oneSite[size].micros.push_back(local);
                pass.crossSite[size].micros.push_back(remote);
            }
        }
        if (!measureRawNats(bench.cluster, bench.options.messages, bytes, pass.rawNats[size])) {
            std::cerr << "the raw NATS measurement failed" << std::endl;
            return false;
        }
    }

    // Throughput across sites: a burst of 1 KiB posted back to back.
    const std::size_t burst = bench.options.burst;
    const std::size_t before = bench.poster->linesStartingWith("burst ").size();
    if (!bench.poster->writeLine("burst " + std::to_string(bench.seen + 1) + " " + std::to_string(burst) + " 1024") ||
        !bench.poster->waitForLines("burst ", before + 1, kWait * 4)) {
        std::cerr << "the burst was not posted" << std::endl;
        return false;
    }
    long long burstStart = 0;
    std::sscanf(bench.poster->linesStartingWith("burst ").back().c_str(), "burst %lld", &burstStart);
    // Counted once every one came, or nothing new came for a while.
    const unsigned long long first = bench.seen + 1;
    const unsigned long long last = bench.seen + burst;
    long long lastArrival = 0;
    for (std::size_t before = 0;;) {
        bench.atB->waitForLine("got " + std::to_string(last) + " ", kWait);
        bench.atB->drain();
        pass.burstReceived = receivedBetween(*bench.atB, first, last, lastArrival);
        if (pass.burstReceived == burst || pass.burstReceived == before)
            break;
        before = pass.burstReceived;
    }
    bench.atA->waitForLine("got " + std::to_string(last) + " ", kWait);
    pass.burstSeconds = static_cast<double>(lastArrival - burstStart) / 1e9;
    if (pass.burstReceived != burst) {
        std::cerr << "of " << burst << " posts " << pass.burstReceived << " arrived at B" << std::endl;
        return false;
    }
    bench.seen += burst;

    // relaygated's CPU per message: federation on (A takes the post and
    // publishes it, B takes it from the cluster and delivers it) and off
    // (one site takes it and delivers it).
    std::vector<double> on;
    std::vector<double> off;
    if (!cpuPerMessage(*bench.poster, *bench.cpuAtB, bench.cpuSeenB, bench.options.cpuMessages,
                       {sitePid(bench.a), sitePid(bench.b)}, on) ||
        !cpuPerMessage(*bench.localPoster, *bench.cpuAtLocal, bench.cpuSeenLocal, bench.options.cpuMessages,
                       {sitePid(bench.local)}, off)) {
        std::cerr << "the CPU stream did not arrive" << std::endl;
        return false;
    }
    pass.cpuOnA = on[0];
    pass.cpuOnB = on[1];
    pass.cpuOff = off[0];
    return true;
}

void printLatencies(const std::vector<Pass>& passes)
{
    std::printf("Federation latency, post -> onMessage, one message at a time (after %zu warm-up), microseconds:\n",
                kWarmUp);
    std::printf("  %-36s %10s %10s", "", "p50", "p99");
    if (passes.size() > 1)
        std::printf("   %10s %10s", "held p50", "held p99");
    std::printf("\n");
    for (std::size_t size = 0; size < 2; ++size) {
        const std::string label = size == 0 ? "1 KiB " : "64 KiB ";
        const std::string rows[] = {label + "one site (A -> A)", label + "cross site (A -> B)",
                                    label + "raw NATS publish -> callback"};
        for (std::size_t r = 0; r < 3; ++r) {
            std::printf("  %-36s", rows[r].c_str());
            for (const Pass& pass : passes) {
                const Figures& f = r == 0 ? pass.oneSite[size] : r == 1 ? pass.crossSite[size] : pass.rawNats[size];
                std::printf(" %10.1f %10.1f  ", f.median(), f.p99());
            }
            std::printf("\n");
        }
    }
}

// The figures are reported, not judged by the exit status.
void report(const Options& options, const std::vector<Pass>& passes)
{
    printLatencies(passes);
    std::printf("\nGoal, medians of the same run (idle CPUs as they are%s): cross site <= one site + 1.5 x raw NATS\n",
                passes.size() > 1 ? "; held in brackets, not judged" : "");
    for (std::size_t size = 0; size < 2; ++size) {
        const Pass& pass = passes[0];
        const double bound = pass.oneSite[size].median() + 1.5 * pass.rawNats[size].median();
        const bool sizeMet = pass.crossSite[size].median() <= bound;
        std::printf("  %-7s %8.1f us <= %8.1f us: %-7s (cross - one site) / raw NATS = %5.2f", size == 0 ? "1 KiB" : "64 KiB",
                    pass.crossSite[size].median(), bound, sizeMet ? "met" : "NOT met",
                    (pass.crossSite[size].median() - pass.oneSite[size].median()) / pass.rawNats[size].median());
        if (passes.size() > 1) {
            const Pass& held = passes[1];
            std::printf("   [%5.2f]",
                        (held.crossSite[size].median() - held.oneSite[size].median()) / held.rawNats[size].median());
        }
        std::printf("\n");
    }
    std::printf("\nCross-site throughput, %zu posts of 1 KiB back to back from one host:\n", options.burst);
    for (const Pass& pass : passes)
        std::printf("  %-28s %zu of %zu arrived at B in %.3f s: %.0f messages/s\n",
                    pass.held ? "held:" : "idle CPUs as they are:", pass.burstReceived, options.burst,
                    pass.burstSeconds, static_cast<double>(pass.burstReceived) / pass.burstSeconds);
    std::printf("\nrelaygated CPU per message, %zu posts of 1 KiB at %u/s, one listener:\n", options.cpuMessages,
                kCpuRate);
    for (const Pass& pass : passes)
        std::printf("  %-28s off (one site) %6.1f us; on (A + B) %6.1f us = A %5.1f + B %5.1f; on / off %5.2f\n",
                    pass.held ? "held:" : "idle CPUs as they are:", pass.cpuOff, pass.cpuOnA + pass.cpuOnB,
                    pass.cpuOnA, pass.cpuOnB, (pass.cpuOnA + pass.cpuOnB) / pass.cpuOff);
}

int runBench(const char* self, const Options& options)
{
    std::string cpuIdle = "idle CPUs left as they are; no second pass (--cpu-idle any)";
    bool holdAvailable = false;
    if (options.heldColumn) {
        relaygate::bench::CpuIdleHold probe;
        holdAvailable = probe.held();
        cpuIdle = holdAvailable ? "idle CPUs left as they are, then a second pass with /dev/cpu_dma_latency held at 0"
                                : "idle CPUs left as they are; no second pass: " + probe.error();
    }
    std::printf("relaygate_bench_federation: %s; load average %s\n", cpuIdle.c_str(),
                relaygate::bench::loadAverage().c_str());

    relaygate::testing::TestEnvironment env;
    NatsCluster cluster(env.root(), 2);
    auto siteKeys = [&](std::size_t node) {
        return std::map<std::string, std::string>{{"FederationServers", cluster.serverList(node)},
                                                  {"LogLevel", "warning"},
                                                  {"QueueLimit", "1000000"}};
    };
    FederationSite a(env.root(), "a", kDomain, siteKeys(0));
    FederationSite b(env.root(), "b", kDomain, siteKeys(1));
    // Federation off: the same domain name, its own site.
    FederationSite local(env.root(), "local", kDomain, {{"LogLevel", "warning"}, {"QueueLimit", "1000000"}});
    a.start();
    b.start();
    local.start();
    if (!a.waitUntilConnected() || !b.waitUntilConnected()) {
        std::cerr << "the sites did not connect to the cluster" << std::endl;
        return 1;
    }
    Bench bench{self, options, cluster, a, b, local, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    bench.atA = startRole(a, {"listener", kDomain, kTopic}, self);
    bench.atB = startRole(b, {"listener", kDomain, kTopic}, self);
    bench.cpuAtB = startRole(b, {"listener", kDomain, kCpuTopic}, self);
    bench.cpuAtLocal = startRole(local, {"listener", kDomain, kCpuTopic}, self);
    bench.poster = startRole(a, {"poster", kDomain}, self);
    bench.localPoster = startRole(local, {"poster", kDomain}, self);
    const std::string prefix = std::string("relaygate.") + kDomain;
    if (!bench.atA->waitForLine("ready", kWait) || !bench.atB->waitForLine("ready", kWait) ||
        !bench.cpuAtB->waitForLine("ready", kWait) || !bench.cpuAtLocal->waitForLine("ready", kWait) ||
        !cluster.waitForInterest(0, relaygate::federation::subjectFor(prefix, kTopic), 2) ||
        !cluster.waitForInterest(0, relaygate::federation::subjectFor(prefix, kCpuTopic), 1)) {
        std::cerr << "the listeners did not subscribe" << std::endl;
        return 1;
    }

    std::vector<Pass> passes(holdAvailable ? 2 : 1);
    for (std::size_t i = 0; i < passes.size(); ++i) {
        std::unique_ptr<relaygate::bench::CpuIdleHold> hold;
        passes[i].held = i == 1;
        if (passes[i].held) {
            hold.reset(new relaygate::bench::CpuIdleHold);
            if (!hold->held()) {
                std::cerr << hold->error() << std::endl;
                return 1;
            }
        }
        if (!measurePass(bench, passes[i]))
            return 1;
    }
    const nlohmann::json federationA = a.federation();
    const nlohmann::json federationB = b.federation();
    for (auto* host : {&bench.poster, &bench.localPoster, &bench.atA, &bench.atB, &bench.cpuAtB, &bench.cpuAtLocal})
        (*host)->finish(kWait);
    a.stop();
    b.stop();
    local.stop();
    report(options, passes);
    std::printf("\nFederation counters: A published %lld dropped %lld; B received %lld lost %lld dropped %lld\n",
                federationA.value("published", -1LL), federationA.value("dropped", -1LL),
                federationB.value("received", -1LL), federationB.value("lost", -1LL),
                federationB.value("dropped", -1LL));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--role" && args[1] == "listener")
        return runListener(args[2], args[3]);
    if (args.size() == 3 && args[0] == "--role" && args[1] == "poster")
        return runPoster(args[2]);
    Options options;
    bool bad = args.size() % 2 != 0;
    try {
        for (std::size_t i = 0; !bad && i + 1 < args.size(); i += 2) {
            if (args[i] == "--messages")
                options.messages = std::stoul(args[i + 1]);
            else if (args[i] == "--burst")
                options.burst = std::stoul(args[i + 1]);
            else if (args[i] == "--cpu-messages")
                options.cpuMessages = std::stoul(args[i + 1]);
            else if (args[i] == "--cpu-idle" && (args[i + 1] == "both" || args[i + 1] == "any"))
                options.heldColumn = args[i + 1] == "both";
            else
                bad = true;
        }
    } catch (const std::exception&) {
        bad = true;
    }
    if (bad || options.messages == 0 || options.burst == 0 || options.cpuMessages == 0) {
        std::cerr << "usage: relaygate_bench_federation [--messages N] [--burst M] [--cpu-messages K] "
                     "[--cpu-idle both|any]"
                  << std::endl;
        return 2;
    }
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';
    try {
        return runBench(self, options);
    } catch (const std::exception& e) {
        std::cerr << "relaygate_bench_federation: " << e.what() << std::endl;
        return 1;
    }
}
