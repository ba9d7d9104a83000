// What posting costs beyond the wire.  A real relaygated runs for the whole
// program; every figure is printed as a ratio to a baseline measured in the
// same run:
//   - connect() with an open session against the bare starter probe: the
//     connection check before every post should cost no more than the probe;
//   - postMessage against a raw SendMessage call with a prepared wire
//     message on a kept-alive context: what the dispatcher adds (lock,
//     connection check, mapping, payload serialisation);
//   - toWireMessage against copying the header fields alone: what the
//     mapping and the serializer add.

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/OmbrixStarter.h>
#include <ombrix/TextPayload.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "client/RelaygateBootstrap.h"
#include "mapping/MessageMapping.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"

#include "RatioReporter.h"
#include "RelaygatedProcess.h"
#include "TestEnvironment.h"

namespace {

// The same name goes to the starter probe, the written configuration, the service process and
// Relaygate::init, so a change here moves them together.
const char* const kDomain = "bench";
const char* const kTopic = "bench.topic";

// Each call makes a new message with a fresh session id and a 256-character text payload. The
// benchmarks call it before their loops, so building the message is not part of a measured time.
boost::shared_ptr<LocalMessage> makeMessage()
{
    CommonMessageProperties properties;
    properties.messageType = "bench.sample";
    properties.targetTopic = kTopic;
    properties.replyTopic = "bench.reply";
    properties.sessionId = UUId::generate();
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    std::string error;
    message->setPayload(TextPayload::create(std::string(256, 'x'), error));
    return message;
}

// The starter is built and destroyed inside the loop, so both ends of its life are in the measured
// time. DoNotOptimize keeps the compiler from dropping the result that nothing else reads.
void BM_StarterProbe(benchmark::State& state)
{
    for (auto _ : state) {
        OmbrixStarter starter(kDomain);
        benchmark::DoNotOptimize(starter.pluginsLoaded());
    }
}

// Relies on the post that main makes before the benchmarks run: with the session already open, the
// loop times the repeated check and not the opening. A result of 0 counts as success.
void BM_ConnectWithOpenSession(benchmark::State& state)
{
    _RelaygateBootstrap* bootstrap = Singleton<_RelaygateBootstrap>::instance();
    for (auto _ : state) {
        if (bootstrap->connect() != 0) {
            // SkipWithError does not leave the loop by itself, hence the break. The run is then
            // marked as failed, RatioReporter stores no time for it, and its ratio is printed as
            // n/a.
            state.SkipWithError("connect failed");
            break;
        }
    }
}

void BM_RawSendMessage(benchmark::State& state)
{
    // The endpoint and the token come from the session that main opened, so the raw calls reach
    // the same service as postMessage does.
    boost::shared_ptr<RelaygateContext> context = Singleton<_RelaygateBootstrap>::instance()->getContext();
    const std::string endpoint = context->getEndpoint();
    // One context serves all iterations; making it inside the loop would add its setup to each
    // measured call.
    struct soap* soap = relaygate::newDispatcherContext();

    // The payload is XML already, so the loop spends no time on mapping or building it.
    static char payloadText[] = "<t:text xmlns:t=\"urn:ombrix:payload:text\">raw</t:text>";
    _ns3__LocalMessageType_Payload payload;
    payload.__any = payloadText;
    int deliveryMode = 0;
    std::string sessionId = "00000000-0000-4000-8000-000000000000";
    // The wire message holds the addresses of deliveryMode, sessionId and payload, and the request
    // holds the address of the wire message. All of them are locals of this function and must
    // outlive the loop.
    ns3__LocalMessageType wire;
    wire.Token = context->getToken();
    wire.Topic = kTopic;
    wire.ReplyTopic = "bench.reply";
    wire.Type = "bench.sample";
    wire.DeliveryMode = &deliveryMode;
    wire.SessionId = &sessionId;
    wire.MessageId = sessionId;
    wire.Payload = &payload;
    _ns1__SendMessage request;
    request.Request = &wire;

    for (auto _ : state) {
        // A new response for each call keeps the content of one answer from being carried into the
        // next.
        _ns1__SendMessageResponse response;
        int status = soap_call___ns1__SendMessage(soap, endpoint.c_str(), &request, &response);
        // The release stands before the status check so that it also runs after a failed call.
        relaygate::releaseCallMemory(soap);
        if (status != SOAP_OK) {
            state.SkipWithError("SendMessage failed");
            break;
        }
    }
    // The break in the loop leads here too, so the context is freed on success and on failure.
    relaygate::freeDispatcherContext(soap);
}

// The dispatcher and the message are fetched before the loop and the same message is posted each
// time, which leaves the call itself as the measured work.
void BM_PostMessage(benchmark::State& state)
{
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    boost::shared_ptr<LocalMessage> message = makeMessage();
    for (auto _ : state) {
        if (dispatcher->postMessage(message) != MessageDispatcher::Success) {
            state.SkipWithError("postMessage failed");
            break;
        }
    }
}

void BM_CopyHeaderFields(benchmark::State& state)
{
    boost::shared_ptr<LocalMessage> message = makeMessage();
    for (auto _ : state) {
        // The wire message is built and destroyed in each iteration, as the strings it receives
        // are part of the cost that the mapping is compared with.
        ns3__LocalMessageType wire;
        wire.Token = "token";
        wire.Topic = message->getTargetTopic();
        wire.Type = message->getMessageType();
        wire.ReplyTopic = message->getReplyTopic();
        wire.MessageId = message->getMessageId().getValue();
        benchmark::DoNotOptimize(wire);
    }
}

// The soap context is created once, while the release after each mapping is timed along with it.
void BM_ToWireMessage(benchmark::State& state)
{
    boost::shared_ptr<LocalMessage> message = makeMessage();
    struct soap* soap = relaygate::newDispatcherContext();
    for (auto _ : state) {
        boost::shared_ptr<ns3__LocalMessageType> wire = toWireMessage(message, "token", soap);
        benchmark::DoNotOptimize(wire);
        relaygate::releaseCallMemory(soap);
    }
    relaygate::freeDispatcherContext(soap);
}

}  // namespace

// The registered name is the function's name. The strings that main hands to compare() must match
// these names exactly, or the ratio comes out as n/a.
BENCHMARK(BM_StarterProbe);
BENCHMARK(BM_ConnectWithOpenSession);
BENCHMARK(BM_RawSendMessage);
BENCHMARK(BM_PostMessage);
BENCHMARK(BM_CopyHeaderFields);
BENCHMARK(BM_ToWireMessage);

// The order of the setup matters: the configuration is written before the service starts, the
// service runs before the client library is initialised, and one post succeeds before anything is
// timed. Bad arguments give exit code 2, a failed setup gives 1.
int main(int argc, char** argv)
{
    // Initialize takes the flags it knows out of argv, so whatever is left for the next check is
    // an unknown argument.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    relaygate::testing::TestEnvironment environment;
    environment.writeConfig(kDomain, {{"Relaygate/ListeningPort",
                                       std::to_string(relaygate::testing::TestEnvironment::freePort())}});
    // Declared outside the try block so that the process lives until main returns, and after the
    // environment so that it is destroyed before it.
    std::unique_ptr<relaygate::testing::RelaygatedProcess> service;
    try {
        service.reset(new relaygate::testing::RelaygatedProcess(kDomain));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: cannot start relaygated: %s\n", e.what());
        return 1;
    }

    Relaygate::init(kDomain);
    // Opens the session that the benchmarks reuse.
    if (MessageDispatcher::getInstance()->postMessage(makeMessage()) != MessageDispatcher::Success) {
        std::fprintf(stderr, "bench: the first post failed\n");
        return 1;
    }

    relaygate::bench::RatioReporter reporter;
    reporter.compare("BM_ConnectWithOpenSession", "BM_StarterProbe",
                     "connection check before a post, against the starter's probe alone");
    reporter.compare("BM_PostMessage", "BM_RawSendMessage",
                     "postMessage, against one raw SendMessage call");
    reporter.compare("BM_ToWireMessage", "BM_CopyHeaderFields",
                     "mapping with payload serialisation, against copying the header fields");
    // The comparisons must be registered before this call, because the reporter prints the ratios
    // from Finalize, which the library calls at the end of the run.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
