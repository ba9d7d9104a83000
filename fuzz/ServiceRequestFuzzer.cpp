// Input: the bytes a client sends on one connection.  relaygated frames
// them into HTTP requests, screens each body, and serves it with the real
// operations on its one gSOAP context, as its connections do; a held poll
// or a held send is answered at once here (no waiter), so every request
// gets its answer.  "@TOKEN@" in the input stands for the token of a
// session that exists, so that the operations behind the token check are
// reached too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "Dispatcher.h"
#include "Logger.h"
#include "PayloadCheck.h"
#include "RequestFramer.h"
#include "RequestScope.h"
#include "RequestScreen.h"
#include "ServiceConfig.h"
#include "SoapEngine.h"

namespace {

using namespace relaygate::service;

struct Service {
    Logger logger;
    ServiceConfig config;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<SoapEngine> engine;
    std::string token;

    Service()
    {
        logger.discard();
        config.maxRequestBytes = 1 << 16;
        config.pollHoldSeconds = 0;
        config.sendHoldMillis = 0;
        config.queueLimit = 16;
        char folder[] = "/tmp/relaygate-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            std::abort();
        initPayloadCheck();
        dispatcher = std::make_unique<Dispatcher>("fuzz", config, logger, std::string(folder) + "/challenges");
        std::string error;
        if (!dispatcher->prepare(error))
            std::abort();
        engine = std::make_unique<SoapEngine>(config.maxRequestBytes);
        token = dispatcher->sessions().begin();
        dispatcher->sessions().subscribe(token, "fuzz");
    }
};

std::string withToken(std::string_view input, const std::string& token)
{
    std::string text(input);
    static const std::string placeholder = "@TOKEN@";
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
        text.replace(at, placeholder.size(), token);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Service* service = new Service();
    const std::string input =
        withToken(std::string_view(reinterpret_cast<const char*>(data), size), service->token);

    RequestFramer framer(16 * 1024, service->config.maxRequestBytes);
    std::size_t offset = 0;
    for (int requests = 0; requests < 8 && offset < input.size(); ++requests) {
        framer.reset();
        const std::size_t length = framer.feed(std::string_view(input).substr(offset));
        if (!framer.complete())
            break;   // too large, malformed or incomplete: the connection answers that without gSOAP
        const std::string_view request = std::string_view(input).substr(offset, length);
        if (framer.head().method == "POST") {
            std::string reason;
            if (screenRequestBody(framer.body(request), MarkupLimits(), reason)) {
                RequestScope scope(*service->dispatcher, 1);
                std::string answer;
                service->engine->serve(request, scope, answer);
                // Answers of held requests come from the registry, as a
                // connection's would.
                if (scope.parked && scope.parkedPoll) {
                    RoutedMessagePtr message;
                    service->dispatcher->sessions().poll(scope.pollToken, nullptr, message, scope.wakes);
                    service->engine->answerPoll(message, scope.soapVersion, scope.keepAlive);
                }
            }
        }
        offset += length;
    }
    // Keep the session's queue from filling up across inputs.
    RoutedMessagePtr drained;
    Wakes wakes;
    while (service->dispatcher->sessions().poll(service->token, nullptr, drained, wakes) ==
           SessionRegistry::PollResult::Message) {
    }
    return 0;
}
