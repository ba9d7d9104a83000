/*
 * Builds SOAP requests as text, sends them over one HTTP connection and turns each answer into a
 * SoapReply that can be searched by namespace and local name. A call wraps its inner markup in an
 * envelope, posts it and parses the reply body with libxml2; transport failures are not thrown
 * here but stay in the reply's HTTP part. Sessions follow an order: authenticate fetches a
 * challenge, answers it and returns the token that the later calls carry. Text values are escaped
 * before they enter the markup, while payloads go in verbatim and are read back verbatim.
 */
#include "DispatcherClient.h"

#include <atomic>
#include <cstdio>

#include <fstream>
#include <stdexcept>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "ContractNamespaces.h"

namespace relaygate {
namespace testing {

// A const at namespace scope would have internal linkage; the extern declarations in the header
// are what let other test files link to these two.
const char* const kServiceNs = RELAYGATE_SERVICE_NAMESPACE;
const char* const kTypesNs = RELAYGATE_TYPES_NAMESPACE;

namespace {

const char* const kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";

// Depth-first search in document order over node, its following siblings and their descendants, so
// the first match in the text wins. An empty ns matches only elements that have no namespace at
// all; it is not a wildcard.
xmlNode* findElement(xmlNode* node, const std::string& ns, const std::string& local)
{
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            bool nsMatches = ns.empty() ? node->ns == nullptr
                                        : node->ns != nullptr && node->ns->href != nullptr &&
                                              ns == reinterpret_cast<const char*>(node->ns->href);
            if (nsMatches && local == reinterpret_cast<const char*>(node->name))
                return node;
            if (xmlNode* found = findElement(node->children, ns, local))
                return found;
        }
    }
    return nullptr;
}

}  // namespace

// Owns the parsed tree and frees it once. A null doc stands for an empty or unparsable body, and
// every lookup on it finds nothing.
struct SoapReply::Document {
    xmlDoc* doc = nullptr;
    ~Document()
    {
        if (doc != nullptr)
            xmlFreeDoc(doc);
    }
    xmlNode* find(const std::string& ns, const std::string& local) const
    {
        return doc != nullptr ? findElement(xmlDocGetRootElement(doc), ns, local) : nullptr;
    }
};

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Apostrophes pass unchanged, which is fine in element text and
// double-quoted attributes.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Inner is pasted as it is, so callers must escape their values first. It may use the prefixes ns1
// and ns3 because the envelope declares them.
std::string requestEnvelope(const std::string& operation, const std::string& inner)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kEnvelopeNs + "\" xmlns:ns1=\"" + kServiceNs +
           "\" xmlns:ns3=\"" + kTypesNs + "\"><SOAP-ENV:Body><ns1:" + operation + ">" + inner + "</ns1:" +
           operation + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

SoapReply parseReply(HttpReply http)
{
    SoapReply reply;
    reply.http = std::move(http);
    // The document exists even when parsing fails, and copies of the reply share it. Creating it
    // here, where Document is complete, gives the shared_ptr a proper deleter although the header
    // only declares the type.
    reply.document = std::make_shared<SoapReply::Document>();
    // An empty body, as after a failed exchange, skips the parser and leaves wellFormed false.
    if (!reply.http.body.empty()) {
        reply.document->doc = xmlReadMemory(reply.http.body.data(), static_cast<int>(reply.http.body.size()),
                                            "reply.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                      XML_PARSE_NOWARNING);
        reply.wellFormed = reply.document->doc != nullptr;
    }
    return reply;
}

bool SoapReply::isFault() const
{
    return document && document->find(kEnvelopeNs, "Fault") != nullptr;
}

std::string SoapReply::faultCode() const
{
    if (!isFault())
        return "";
    // SOAP 1.1 leaves faultcode unqualified, hence the empty namespace. Its value is a prefixed
    // name: in "SOAP-ENV:Client" the colon is at 8, so the text from 9 on, "Client", is returned.
    std::string code = text("", "faultcode");
    std::size_t colon = code.find(':');
    return colon == std::string::npos ? code : code.substr(colon + 1);
}

bool SoapReply::has(const std::string& ns, const std::string& local) const
{
    return document && document->find(ns, local) != nullptr;
}

// Returns "" both for a missing element and for an empty one; has() tells them apart. The text of
// nested elements is included.
std::string SoapReply::text(const std::string& ns, const std::string& local) const
{
    xmlNode* node = document ? document->find(ns, local) : nullptr;
    if (node == nullptr)
        return "";
    // libxml2 hands out an allocated copy that the caller must release, so it is copied into a
    // std::string before xmlFree.
    xmlChar* content = xmlNodeGetContent(node);
    std::string value = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return value;
}

// The -1 also comes back for a fault without the element and for a reply that never arrived, so
// comparing with 0 catches those too.
int SoapReply::errorCode() const
{
    if (!has(kTypesNs, "ErrorCode"))
        return -1;
    return std::stoi(text(kTypesNs, "ErrorCode"));
}

// Cuts the raw body instead of the parsed tree, since serialising the tree again could change
// quoting or whitespace. It therefore depends on the literal ns3 prefix and a start tag without
// attributes. For "<ns3:Payload><m/></ns3:Payload>" open moves from 0 to 13, close is 17, and the
// four characters "<m/>" remain.
std::string SoapReply::payloadMarkup() const
{
    const std::string& body = http.body;
    std::size_t open = body.find("<ns3:Payload>");
    std::size_t close = body.find("</ns3:Payload>");
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "";
    open += std::string("<ns3:Payload>").size();
    return body.substr(open, close - open);
}

DispatcherClient::DispatcherClient(unsigned short port, std::chrono::milliseconds replyTimeout)
    : m_connection(port, replyTimeout)
{
}

// Blocks until the reply is complete or the connection gives up. Inner must already be escaped
// markup.
SoapReply DispatcherClient::call(const std::string& operation, const std::string& inner, const std::string& action)
{
    return parseReply(m_connection.post(requestEnvelope(operation, inner), action));
}

SoapReply DispatcherClient::getAuthChallenge(int protocol)
{
    return call("GetAuthChallenge", "<ns1:Request><ns3:Protocol>" + std::to_string(protocol) +
                                        "</ns3:Protocol></ns1:Request>",
                "urn:#GetAuthChallenge");
}

SoapReply DispatcherClient::beginSession(const std::string& answer)
{
    return call("BeginSession",
                "<ns1:Request><ns3:Token></ns3:Token></ns1:Request><ns1:AuthResponse><ns3:ResponseMessage>" +
                    xmlEscape(answer) + "</ns3:ResponseMessage></ns1:AuthResponse>",
                "urn:#BeginSession");
}

// Leaves out the whole AuthResponse element, unlike beginSession(""), which sends it with an empty
// message.
SoapReply DispatcherClient::beginSessionWithoutAnswer()
{
    return call("BeginSession", "<ns1:Request><ns3:Token></ns3:Token></ns1:Request>", "urn:#BeginSession");
}

std::string DispatcherClient::authenticate()
{
    SoapReply challenge = getAuthChallenge();
    std::string path = challenge.text(kServiceNs, "ChallengePath");
    // A lost connection yields no fault, only an empty body; the check for an empty path catches
    // that case. The message joins body and transport error because either may be the one that
    // explains the failure.
    if (challenge.isFault() || path.empty())
        throw std::runtime_error("no challenge: " + challenge.http.body + challenge.http.error);
    // The challenge is a file path, and the file's first word is the answer. An unreadable file
    // gives an empty answer, which is sent all the same.
    SoapReply session = beginSession(firstWordOf(path));
    std::string token = session.text(kTypesNs, "Token");
    if (session.isFault() || token.empty())
        throw std::runtime_error("no session: " + session.http.body + session.http.error);
    return token;
}

SoapReply DispatcherClient::endSession(const std::string& token)
{
    return call("EndSession", "<ns1:Request><ns3:Token>" + xmlEscape(token) + "</ns3:Token></ns1:Request>",
                std::string(kServiceNs) + "/EndSession");
}

SoapReply DispatcherClient::subscribe(const std::string& token, const std::string& topic)
{
    return call("SubscribeTopic",
                "<ns1:Request><ns3:Token>" + xmlEscape(token) + "</ns3:Token><ns3:Topic>" + xmlEscape(topic) +
                    "</ns3:Topic></ns1:Request>",
                std::string(kServiceNs) + "/SubscribeTopic");
}

SoapReply DispatcherClient::unsubscribe(const std::string& token, const std::string& topic)
{
    return call("UnsubscribeTopic",
                "<ns1:Request><ns3:Token>" + xmlEscape(token) + "</ns3:Token><ns3:Topic>" + xmlEscape(topic) +
                    "</ns3:Topic></ns1:Request>",
                "urn:#UnsubscribeTopic");
}

namespace {

// Shared by send and sendRequest so that both write the same element order. Optional elements are
// omitted when their flag is off, which differs on the wire from sending them empty.
std::string sendInner(const WireMessage& m)
{
    std::string inner = "<ns1:Request><ns3:Token>" + xmlEscape(m.token) + "</ns3:Token><ns3:Topic>" +
                        xmlEscape(m.topic) + "</ns3:Topic><ns3:ReplyTopic>" + xmlEscape(m.replyTopic) +
                        "</ns3:ReplyTopic><ns3:Type>" + xmlEscape(m.type) + "</ns3:Type><ns3:Priority>" +
                        std::to_string(m.priority) + "</ns3:Priority>";
    if (m.hasDeliveryMode)
        inner += "<ns3:DeliveryMode>" + std::to_string(m.deliveryMode) + "</ns3:DeliveryMode>";
    if (m.hasSessionId)
        inner += "<ns3:SessionId>" + xmlEscape(m.sessionId) + "</ns3:SessionId>";
    inner += "<ns3:MessageId>" + xmlEscape(m.messageId) + "</ns3:MessageId>";
    // Not escaped: the payload is markup, and tests compare it byte for byte with what
    // payloadMarkup returns.
    if (m.hasPayload)
        inner += "<ns3:Payload>" + m.payloadMarkup + "</ns3:Payload>";
    inner += "</ns1:Request>";
    return inner;
}

std::string pollInner(const std::string& token)
{
    return "<ns1:Request><ns3:Token>" + xmlEscape(token) + "</ns3:Token></ns1:Request>";
}

}  // namespace

// Yields the same bytes that send would write for this message, without sending them, so that
// several requests can be joined into one write.
std::string sendRequest(const WireMessage& message)
{
    return HttpConnection::postRequest(requestEnvelope("SendMessage", sendInner(message)),
                                       std::string(kServiceNs) + "/SendMessage");
}

std::string pollRequest(const std::string& token)
{
    return HttpConnection::postRequest(requestEnvelope("GetMessage", pollInner(token)),
                                       std::string(kServiceNs) + "/GetMessage");
}

SoapReply DispatcherClient::send(const WireMessage& m)
{
    return call("SendMessage", sendInner(m), std::string(kServiceNs) + "/SendMessage");
}

SoapReply DispatcherClient::send(const std::string& token, const std::string& topic, const std::string& payloadMarkup)
{
    // A fresh identifier each time: the service answers a repeated one
    // without routing it again.
    static std::atomic<unsigned long long> sent{0};
    // The fixed part has 24 characters and the counter is padded to 12 hex digits, so 36 plus the
    // terminator fit in 40. The first identifier ends in 000000000001, the sixteenth in
    // 000000000010. The counter is shared by all clients in the process, and the atomic increment
    // gives concurrent senders different values.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx", ++sent);
    WireMessage message;
    message.token = token;
    message.topic = topic;
    message.messageId = id;
    // Empty markup means no Payload element at all; to send an empty one, fill a WireMessage and
    // set hasPayload.
    message.hasPayload = !payloadMarkup.empty();
    message.payloadMarkup = payloadMarkup;
    return send(message);
}

SoapReply DispatcherClient::getMessage(const std::string& token)
{
    return call("GetMessage", pollInner(token), std::string(kServiceNs) + "/GetMessage");
}

// If the file cannot be opened the stream is already in a failed state, so the extraction does
// nothing and word stays empty.
std::string firstWordOf(const std::string& path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

}  // namespace testing
}  // namespace relaygate
