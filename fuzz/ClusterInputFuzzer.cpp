// Input: a message from the cluster, as "<subject token>\n<body>".  A site
// decodes the token and the body as it does what NATS hands it, checks
// that the body's topic maps to the subject it came on, and takes the
// message in as a local SendMessage of it would be.  Along the way: what
// decodes must encode back to the very same bytes (both codings are
// one-to-one), and a topic must map to the subject token it decoded from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MessageEnvelope.h"
#include "PayloadCheck.h"
#include "SendMessageReading.h"
#include "SubjectCodec.h"

namespace {

using relaygate::federation::TokenKind;
using relaygate::service::RoutedMessage;

const std::string kPrefix = "relaygate.fuzz";

volatile std::size_t g_sink;

void require(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        relaygate::service::initPayloadCheck();
        return true;
    }();
    (void)ready;

    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string token = input.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    std::string tokenTopic;
    const TokenKind kind = relaygate::federation::decodeTopicToken(token, tokenTopic);
    if (kind == TokenKind::Escaped)
        require(relaygate::federation::topicToken(tokenTopic) == token);

    RoutedMessage message;
    std::uint64_t sequence = 0;
    if (!relaygate::federation::decodeEnvelope(body.data(), body.size(), message, sequence))
        return 0;
    if (sequence == 0) {
        require(relaygate::federation::encodeEnvelope(message) == body);
    } else {
        std::string again = relaygate::federation::encodeSequencedEnvelope(message);
        relaygate::federation::setEnvelopeSequence(again, sequence);
        require(again == body);
    }
    const std::string subject = kPrefix + "." + token;
    const bool onItsSubject = relaygate::federation::subjectFor(kPrefix, message.topic) == subject;
    if (kind == TokenKind::Escaped)
        require(onItsSubject == (tokenTopic == message.topic));
    if (!onItsSubject)
        return 0;   // refused before it is read

    RoutedMessage asRead;
    std::size_t sum = 0;
    if (relaygate::service::readAsSendMessage(message, asRead))
        sum = asRead.topic.size() + asRead.payloadXml.size() + asRead.messageId.size() +
              static_cast<std::size_t>(asRead.hasPayload);
    g_sink = sum;
    return 0;
}
