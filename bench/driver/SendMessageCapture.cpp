/*
 * Obtains the raw request and reply of one real post by running a peer process whose configuration
 * points at a relay in front of the service. The peer's reports tell whether the session opened
 * and the post was accepted; then the relay's recording is searched for the pair that carries the
 * message. A refusal, a timeout or a recording without a match ends in an exception.
 */
#include "SendMessageCapture.h"

#include <stdexcept>

#include "BenchDomain.h"
#include "BenchMessage.h"
#include "MonotonicClock.h"
#include "PeerGroup.h"

namespace relaygate {
namespace bench {

namespace {

constexpr std::int64_t kCaptureTimeoutNs = 60LL * 1000000000;
constexpr double kFinishSeconds = 10;

}  // namespace

HttpExchange captureSendMessage(const BenchDomain& domain, const std::string& peerPath, const std::string& topic,
                                std::size_t payloadBytes)
{
    // Declared before the poster and so destroyed after it: the peer talks to the service through
    // this relay.
    RecordingRelay relay(domain.port());
    PeerGroup poster(peerPath);
    poster.start({"post", "--domain", domain.name(), "--topic", topic, "--count", "1", "--no-warm-up", "--no-wait",
                  "--payload-bytes", std::to_string(payloadBytes)},
                 {{"RELAYGATE_CONFIG_DIR", domain.configDirPointingAt(relay.port())}});
    const std::int64_t deadline = nowNs() + kCaptureTimeoutNs;
    PeerReport report;
    bool posted = false;
    std::int64_t refusal = 0;
    std::uint64_t refused = 0;
    while (!posted && poster.next(report, deadline)) {
        if (report.kind == ReportKind::Ready && report.value != 0)
            throw std::runtime_error("the capturing peer could not open a session (code " +
                                     std::to_string(report.value) + ")");
        // This report ends the wait: seq is the number of refused posts, 0 or 1 with --count 1,
        // and value the code.
        if (report.kind == ReportKind::Failures) {
            refused = report.seq;
            refusal = report.value;
            posted = true;
        }
    }
    poster.finish([](const PeerReport&) {}, kFinishSeconds);
    if (!posted)
        throw std::runtime_error("the capturing peer did not post in time");
    if (refused != 0)
        throw std::runtime_error("the captured post was refused with code " + std::to_string(refusal));

    // The first data message, as makeMessage marks it.
    std::string marker = markedBytes(MessageKind::Data, 0, 0);
    // A match needs both the call's name and the marker as the whole text between two tags, so
    // other recorded exchanges are passed over.
    for (const HttpExchange& exchange : relay.exchanges()) {
        if (exchange.request.find("SendMessage") != std::string::npos &&
            exchange.request.find(">" + marker + "<") != std::string::npos)
            return exchange;
    }
    throw std::runtime_error("no SendMessage exchange went through the relay");
}

}  // namespace bench
}  // namespace relaygate
