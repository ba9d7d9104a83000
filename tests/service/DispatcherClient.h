#ifndef RELAYGATE_TESTS_SERVICE_DISPATCHER_CLIENT_H
#define RELAYGATE_TESTS_SERVICE_DISPATCHER_CLIENT_H

// A hand-written SOAP client of relaygated for its tests: it writes the
// contract's XML as text and reads replies with libxml2, so what it checks
// is the service's XML, not our own serialisers.

#include <chrono>
#include <memory>
#include <string>

#include "HttpConnection.h"

namespace relaygate {
namespace testing {

extern const char* const kServiceNs;   // the contract's service namespace URI
extern const char* const kTypesNs;     // ... and its types namespace URI

std::string xmlEscape(const std::string& text);

// A SOAP 1.1 envelope around one "ns1:<operation>" element holding `inner`.
std::string requestEnvelope(const std::string& operation, const std::string& inner);

struct SoapReply {
    HttpReply http;
    bool wellFormed = false;

    bool isFault() const;
    // Local part of the fault code ("Client", "Server"); empty if no fault.
    std::string faultCode() const;
    // Whether an element of that namespace and local name occurs in the
    // reply, and the text of the first one.
    bool has(const std::string& ns, const std::string& local) const;
    std::string text(const std::string& ns, const std::string& local) const;
    // "ns3:ErrorCode" as a number; -1 when absent.
    int errorCode() const;
    // The markup inside the reply's "ns3:Payload" element, byte for byte.
    std::string payloadMarkup() const;

    struct Document;
    std::shared_ptr<Document> document;
};

SoapReply parseReply(HttpReply http);

// The fields of one wire message, written in the contract's order.
struct WireMessage {
    std::string token;
    std::string topic;
    std::string replyTopic;
    std::string type = "text";
    int priority = 0;
    bool hasDeliveryMode = false;
    int deliveryMode = 0;
    bool hasSessionId = false;
    std::string sessionId;
    std::string messageId = "00000000-0000-0000-0000-000000000000";
    bool hasPayload = false;
    std::string payloadMarkup;   // written verbatim
};

// The whole HTTP requests of SendMessage and GetMessage, for clients that
// write several at once.
std::string sendRequest(const WireMessage& message);
std::string pollRequest(const std::string& token);

class DispatcherClient {
public:
    explicit DispatcherClient(unsigned short port, std::chrono::milliseconds replyTimeout = std::chrono::seconds(30));

    HttpConnection& connection() { return m_connection; }

    SoapReply call(const std::string& operation, const std::string& inner, const std::string& action = "");

    SoapReply getAuthChallenge(int protocol = 0);
    SoapReply beginSession(const std::string& answer);
    SoapReply beginSessionWithoutAnswer();
    // Challenge, answer read from the file, session: the token.  Throws
    // std::runtime_error when any step fails.
    std::string authenticate();

    SoapReply endSession(const std::string& token);
    SoapReply subscribe(const std::string& token, const std::string& topic);
    SoapReply unsubscribe(const std::string& token, const std::string& topic);
    SoapReply send(const WireMessage& message);
    SoapReply send(const std::string& token, const std::string& topic, const std::string& payloadMarkup = "");
    SoapReply getMessage(const std::string& token);

private:
    HttpConnection m_connection;
};

// The first whitespace-delimited word of a file; empty if unreadable.
std::string firstWordOf(const std::string& path);

}  // namespace testing
}  // namespace relaygate

#endif
