// relaygate_federation_faults: what a fault of the cluster or of a site
// costs, counted twice.  A three-node NATS cluster on loopback, site A
// (posting) on node 0 and site B (listening) on node 1, each listing the
// other nodes after its own.  A host at A posts a steady stream; during
// it one fault:
//   node-kill     kill -9 of B's node, started again after --node-down-seconds
//   site-kill     kill -9 of A's relaygated; the poster's library starts it
//                 again on demand
//   node-stop     SIGSTOP of B's node for --stop-seconds, then SIGCONT
//   cluster-down  kill -9 of every node, all started again after
//                 --down-seconds
// Each row prints what the poster sent (posts answered 0), what B's host
// received, the loss as the product counts it (B's `lost` + A's
// `droppedOut` + B's `droppedIn` + what B's session queues dropped of the
// cluster's messages, its `droppedInQueue`), the loss as this program counts it
// (sent numbers never received) and the duplicates.  Not a test: it takes
// minutes and measures, it does not judge; the two loss columns should
// agree.
//
//   relaygate_federation_faults [--only ROW[,ROW]] [--rate N] [--payload-bytes N]
//       [--stop-seconds S] [--down-seconds S] [--node-down-seconds S]
//       [--before-seconds S] [--after-seconds S] [--trace on]
//
// --trace on prints both sites' figures every second and the runs of
// numbers that never arrived.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/IMessageSink.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#include "FederationSite.h"
#include "NatsCluster.h"
#include "SubjectCodec.h"
#include "SubscribedChild.h"
#include "TestEnvironment.h"

namespace {

using relaygate::testing::ChildProcess;
using relaygate::testing::FederationSite;
using relaygate::testing::NatsCluster;
using Clock = std::chrono::steady_clock;

const char kDomain[] = "faults";
const char kTopic[] = "faults.stream";
constexpr auto kWait = std::chrono::seconds(30);

struct Settings {
    std::vector<std::string> rows = {"node-kill", "site-kill", "node-stop", "cluster-down"};
    unsigned rate = 500;                 // posts per second
    std::size_t payloadBytes = 256;
    unsigned stopSeconds = 45;
    unsigned downSeconds = 20;
    unsigned nodeDownSeconds = 3;
    unsigned beforeSeconds = 3;          // of the stream before the fault
    unsigned afterSeconds = 5;           // of the stream after it
    unsigned settleSeconds = 5;          // no new arrival for this long ends the count
    bool trace = false;                  // print both sites' figures each second, and the missing runs
};

// ---- the host roles -------------------------------------------------------

class SequenceSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        auto text = boost::dynamic_pointer_cast<TextPayload>(message->getPayload());
        unsigned long long seq = 0;
        if (!text || std::sscanf(text->text().c_str(), "%llu", &seq) != 1)
            return;
        std::printf("got %llu\n", seq);
        std::fflush(stdout);
    }
};

int runListener()
{
    SequenceSink sink;
    return relaygate::bench::listenUntilInputEnds(kDomain, kTopic, sink);
}

// Posts `count` messages at `rate` a second, each "<seq> <padding>";
// prints "started" at the first and "refused <seq> <code>" for every post
// not answered 0, then "sent <n>".
int runPoster(unsigned long long count, unsigned rate, std::size_t payloadBytes)
{
    Relaygate::init(kDomain);
    std::printf("started\n");
    std::fflush(stdout);
    const auto begin = Clock::now();
    unsigned long long sent = 0;
    for (unsigned long long seq = 1; seq <= count; ++seq) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds((seq - 1) * 1000000ull / rate));
        std::string text = std::to_string(seq) + " ";
        text.resize(std::max(payloadBytes, text.size()), 'x');
        CommonMessageProperties properties;
        properties.targetTopic = kTopic;
        auto message = boost::make_shared<LocalMessage>(properties);
        std::string error;
        message->setPayload(TextPayload::create(text, error));
        const int code = MessageDispatcher::getInstance()->postMessage(message);
        if (code == MessageDispatcher::Success)
            ++sent;
        else
            std::printf("refused %llu %d\n", seq, code);
    }
    std::printf("sent %llu\n", sent);
    std::fflush(stdout);
    return 0;
}

// ---- one row ----------------------------------------------------------------

struct Row {
    std::string fault;
    unsigned long long sent = 0;
    std::size_t received = 0;      // distinct numbers
    std::size_t duplicates = 0;
    long long productLost = -1;
    long long lostAtB = -1;
    long long droppedOutAtA = -1;
    long long droppedInAtB = -1;
    long long queueDropsAtB = -1;   // dropped at B's session queues (`droppedInQueue`)
    long long late = -1;
    long long scriptLost = 0;
    std::string note;
};

std::unique_ptr<ChildProcess> startRole(FederationSite& site, const std::vector<std::string>& arguments)
{
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find this program");
    self[length] = '\0';
    std::vector<std::string> argv = {self, "--role"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.environment = site.environment();
    options.pipeInput = true;
    return std::make_unique<ChildProcess>(argv, options);
}

long long figure(const nlohmann::json& federation, const char* name)
{
    return federation.is_object() ? federation.value(name, -1LL) : -1;
}

// One line a second: the figures of both sites that tell where messages
// are (A's queue and what it handed over, B's arrivals and gaps).
void traceSites(const FederationSite& a, const FederationSite& b, const NatsCluster& cluster, std::atomic<bool>& on)
{
    const auto begin = Clock::now();
    while (on) {
        const nlohmann::json atA = a.federation();
        const nlohmann::json atB = b.federation();
        const nlohmann::json statusB = b.status();
        const nlohmann::json countersB =
            statusB.is_object() && statusB.contains("counters") ? statusB["counters"] : nlohmann::json();
        // The node A posts to: how often it cut off a slow consumer (the
        // route to a hung node is one) and how many routes it has.
        const nlohmann::json varz = cluster.monitor(0, "/varz");
        const long long slowConsumers = figure(varz, "slow_consumers");
        const nlohmann::json routez = cluster.monitor(0, "/routez");
        const long long routes = figure(routez, "num_routes");
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
        std::printf("  %6.1fs A %s %s queued %lld published %lld out %lld held %lld | B %s %s received %lld lost "
                    "%lld late %lld in %lld dup %lld | B registry delivered %lld dropped %lld | node 0 routes %lld "
                    "slow consumers %lld\n",
                    at / 1000.0, atA.is_object() ? atA.value("state", "?").c_str() : "-",
                    atA.is_object() ? atA.value("server", "").c_str() : "", figure(atA, "queued"),
                    figure(atA, "published"), figure(atA, "droppedOut"), figure(atA, "heldSends"),
                    atB.is_object() ? atB.value("state", "?").c_str() : "-",
                    atB.is_object() ? atB.value("server", "").c_str() : "", figure(atB, "received"),
                    figure(atB, "lost"), figure(atB, "late"), figure(atB, "droppedIn"), figure(atB, "duplicates"),
                    figure(countersB, "delivered"), figure(countersB, "dropped"), routes, slowConsumers);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void printMissingRuns(const std::set<unsigned long long>& distinct, unsigned long long sent)
{
    unsigned long long runStart = 0;
    for (unsigned long long seq = 1; seq <= sent + 1; ++seq) {
        const bool missing = seq <= sent && distinct.count(seq) == 0;
        if (missing && runStart == 0)
            runStart = seq;
        if (!missing && runStart != 0) {
            std::printf("  missing %llu..%llu (%llu)\n", runStart, seq - 1, seq - runStart);
            runStart = 0;
        }
    }
}

// The listener's output is read all along: a listener blocked on a full
// pipe stops polling, and its site drops what its queue cannot hold.
void holdFor(unsigned seconds, ChildProcess& listener)
{
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        listener.drain();
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
    }
    listener.drain();
}

bool waitForPoster(ChildProcess& poster, ChildProcess& listener, Clock::duration timeout)
{
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        listener.drain();
        if (poster.waitForLine("sent ", std::chrono::milliseconds(100)))
            return true;
    }
    return false;
}

Row runRow(const std::string& fault, const Settings& settings)
{
    relaygate::testing::TestEnvironment env;
    NatsCluster cluster(env.root(), 3);
    auto siteKeys = [&](std::size_t node) {
        return std::map<std::string, std::string>{{"FederationServers", cluster.serverList(node)},
                                                  {"LogLevel", "info"},
                                                  {"ServiceHost", FederationSite::relaygatedPath()}};
    };
    FederationSite a(env.root(), "a", kDomain, siteKeys(0));
    FederationSite b(env.root(), "b", kDomain, siteKeys(1));
    a.start();
    b.start();
    if (!a.waitUntilConnected() || !b.waitUntilConnected())
        throw std::runtime_error("the sites did not connect to the cluster");
    auto listener = startRole(b, {"listener"});
    if (!listener->waitForLine("ready", kWait) ||
        !cluster.waitForInterest(0, relaygate::federation::subjectFor(std::string("relaygate.") + kDomain, kTopic), 1))
        throw std::runtime_error("B's listener did not subscribe");

    unsigned faultSeconds = 0;
    if (fault == "node-kill")
        faultSeconds = settings.nodeDownSeconds;
    else if (fault == "node-stop")
        faultSeconds = settings.stopSeconds;
    else if (fault == "cluster-down")
        faultSeconds = settings.downSeconds;
    const unsigned long long count =
        static_cast<unsigned long long>(settings.beforeSeconds + faultSeconds + settings.afterSeconds) * settings.rate;
    auto poster = startRole(a, {"poster", std::to_string(count), std::to_string(settings.rate),
                                std::to_string(settings.payloadBytes)});
    if (!poster->waitForLine("started", kWait))
        throw std::runtime_error("the poster did not start");
    std::atomic<bool> tracing(settings.trace);
    std::thread tracer;
    if (settings.trace)
        tracer = std::thread([&] { traceSites(a, b, cluster, tracing); });
    struct StopTracer {
        std::atomic<bool>& on;
        std::thread& thread;
        ~StopTracer()
        {
            on = false;
            if (thread.joinable())
                thread.join();
        }
    } stopTracer{tracing, tracer};
    holdFor(settings.beforeSeconds, *listener);

    Row row;
    row.fault = fault;
    if (fault == "node-kill") {
        cluster.kill(1);
        holdFor(settings.nodeDownSeconds, *listener);
        cluster.start(1);
    } else if (fault == "site-kill") {
        a.kill9();   // the poster's next post starts it again
    } else if (fault == "node-stop") {
        cluster.pause(1);
        holdFor(settings.stopSeconds, *listener);
        cluster.resume(1);
    } else if (fault == "cluster-down") {
        for (std::size_t node = 0; node < cluster.size(); ++node)
            cluster.kill(node);
        holdFor(settings.downSeconds, *listener);
        cluster.startAll();
    } else {
        throw std::invalid_argument("no fault named " + fault);
    }

    const auto streamEnd = std::chrono::seconds(settings.afterSeconds + faultSeconds + 60);
    if (!waitForPoster(*poster, *listener, streamEnd))
        throw std::runtime_error("the poster did not finish");
    std::sscanf(poster->linesStartingWith("sent ").back().c_str(), "sent %llu", &row.sent);
    const std::size_t refused = poster->linesStartingWith("refused ").size();
    if (refused != 0)
        row.note = std::to_string(refused) + " post(s) refused";

    // Counted once nothing new has come for a while.
    std::size_t seen = 0;
    for (auto quietSince = Clock::now(); Clock::now() - quietSince < std::chrono::seconds(settings.settleSeconds);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        listener->drain();
        const std::size_t now = listener->linesStartingWith("got ").size();
        if (now != seen) {
            seen = now;
            quietSince = Clock::now();
        }
    }
    std::set<unsigned long long> distinct;
    std::size_t lines = 0;
    for (const std::string& line : listener->linesStartingWith("got ")) {
        unsigned long long seq = 0;
        if (std::sscanf(line.c_str(), "got %llu", &seq) == 1) {
            distinct.insert(seq);
            ++lines;
        }
    }
    row.received = distinct.size();
    if (settings.trace)
        printMissingRuns(distinct, row.sent);
    row.duplicates = lines - distinct.size();
    row.scriptLost = static_cast<long long>(row.sent) - static_cast<long long>(row.received);

    const nlohmann::json atA = a.federation();
    const nlohmann::json atB = b.federation();
    row.lostAtB = figure(atB, "lost");
    row.late = figure(atB, "late");
    row.droppedInAtB = figure(atB, "droppedIn");
    row.droppedOutAtA = figure(atA, "droppedOut");
    row.queueDropsAtB = figure(atB, "droppedInQueue");
    if (row.lostAtB >= 0 && row.droppedInAtB >= 0 && row.droppedOutAtA >= 0 && row.queueDropsAtB >= 0)
        row.productLost = row.lostAtB + row.droppedInAtB + row.droppedOutAtA + row.queueDropsAtB;

    poster->finish(kWait);
    listener->finish(kWait);
    // A relaygated the library started again is no child of ours.
    const nlohmann::json statusA = a.status();
    if (!a.running() && statusA.is_object() && statusA.value("pid", 0) > 0)
        ::kill(static_cast<pid_t>(statusA.value("pid", 0)), SIGTERM);
    a.stop();
    b.stop();
    return row;
}

std::string shown(long long value)
{
    return value < 0 ? "-" : std::to_string(value);
}

int runFaults(const Settings& settings)
{
    std::printf("Federation faults: %u posts/s of %zu bytes from site A (node 0) to site B (node 1), 3 nodes\n",
                settings.rate, settings.payloadBytes);
    std::printf("product lost = B lost + B droppedIn + A droppedOut + B queue drops (droppedInQueue); "
                "script lost = sent - received\n\n");
    std::printf("%-13s %8s %9s %14s %13s %11s %7s  %-26s %s\n", "fault", "sent", "received", "lost (product)",
                "lost (script)", "duplicates", "agree", "product: lost/in/out/queue", "late");
    std::fflush(stdout);
    bool allAgree = true;
    for (const std::string& fault : settings.rows) {
        Row row;
        try {
            row = runRow(fault, settings);
        } catch (const std::exception& e) {
            std::printf("%-13s failed: %s\n", fault.c_str(), e.what());
            allAgree = false;
            continue;
        }
        const bool agree = row.productLost == row.scriptLost;
        allAgree = allAgree && agree;
        const std::string parts = shown(row.lostAtB) + "/" + shown(row.droppedInAtB) + "/" + shown(row.droppedOutAtA) +
                                  "/" + shown(row.queueDropsAtB);
        std::printf("%-13s %8llu %9zu %14s %13lld %11zu %7s  %-26s %s%s%s\n", row.fault.c_str(), row.sent,
                    row.received, shown(row.productLost).c_str(), row.scriptLost, row.duplicates, agree ? "yes" : "NO",
                    parts.c_str(), shown(row.late).c_str(), row.note.empty() ? "" : "  ", row.note.c_str());
        std::fflush(stdout);
    }
    return allAgree ? 0 : 1;
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ','))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "--role" && args[1] == "listener")
            return runListener();
        if (args.size() == 5 && args[0] == "--role" && args[1] == "poster")
            return runPoster(std::stoull(args[2]), static_cast<unsigned>(std::stoul(args[3])), std::stoul(args[4]));
        Settings settings;
        const std::map<std::string, unsigned*> numbers = {{"--rate", &settings.rate},
                                                          {"--stop-seconds", &settings.stopSeconds},
                                                          {"--down-seconds", &settings.downSeconds},
                                                          {"--node-down-seconds", &settings.nodeDownSeconds},
                                                          {"--before-seconds", &settings.beforeSeconds},
                                                          {"--after-seconds", &settings.afterSeconds},
                                                          {"--settle-seconds", &settings.settleSeconds}};
        for (std::size_t i = 0; i < args.size(); i += 2) {
            if (i + 1 >= args.size())
                throw std::invalid_argument(args[i] + " wants a value");
            auto number = numbers.find(args[i]);
            if (number != numbers.end())
                *number->second = static_cast<unsigned>(std::stoul(args[i + 1]));
            else if (args[i] == "--payload-bytes")
                settings.payloadBytes = std::stoul(args[i + 1]);
            else if (args[i] == "--trace")
                settings.trace = args[i + 1] == "on";
            else if (args[i] == "--only")
                settings.rows = splitList(args[i + 1]);
            else
                throw std::invalid_argument("unknown option " + args[i]);
        }
        if (settings.rate == 0 || settings.rows.empty())
            throw std::invalid_argument("--rate and --only want something");
        return runFaults(settings);
    } catch (const std::exception& e) {
        std::cerr << "relaygate_federation_faults: " << e.what() << "\n"
                  << "usage: relaygate_federation_faults [--only node-kill,site-kill,node-stop,cluster-down] "
                     "[--rate 500] [--payload-bytes 256] [--stop-seconds 45] [--down-seconds 20] "
                     "[--node-down-seconds 3] [--before-seconds 3] [--after-seconds 5] [--settle-seconds 5] [--trace on]"
                  << std::endl;
        return 2;
    }
}
