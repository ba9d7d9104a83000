/*
 * Builds complete HTTP answers around SOAP 1.1 or 1.2 envelopes by appending to strings. Both
 * public writers fill a per-thread body buffer with the start of the envelope and the answer's
 * elements, then hand it to writeHttp with the closing markup as a separate piece. The total
 * length is known only there, so the head is written into `out` first and the pieces follow it. A
 * payload skips the body buffer and goes straight from the message into `out`.
 */
#include "codec/AnswerWriter.h"

#include <cstring>

#include "ContractNamespaces.h"

namespace relaygate {
namespace service {

namespace {

// Starts with the quote that closes the SOAP-ENC attribute, which beginEnvelope leaves open, so
// the two only make sense together.
constexpr std::string_view kEnvelopeTail =
    "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\" xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\"><SOAP-ENV:Body>";
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";

void beginEnvelope(std::string& body, int soapVersion)
{
    body += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    // A version other than 2 is written as SOAP 1.1. Both literals stop inside the SOAP-ENC value.
    if (soapVersion == 2)
        body += "http://www.w3.org/2003/05/soap-envelope\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding";
    else
        body += "http://schemas.xmlsoap.org/soap/envelope/\" xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/";
    body += kEnvelopeTail;
}

// Characters gSOAP writes as references in element text.
bool needsReference(unsigned char c)
{
    // A carriage return is among the references: written raw, an XML parser would turn it into a
    // line feed. Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
    return c == '&' || c == '<' || c == '>' || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
}

void appendEscaped(std::string& out, const std::string& text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // For "a<b" the first run is "a", then "&lt;" is written and `p` moves behind the '<'. The
        // next run "b" reaches the end and leaves the loop.
        const char* run = p;
        while (run < end && !needsReference(static_cast<unsigned char>(*run)))
            ++run;
        out.append(p, static_cast<std::size_t>(run - p));
        if (run == end)
            break;
        const unsigned char c = static_cast<unsigned char>(*run);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            static const char digits[] = "0123456789ABCDEF";
            out += "&#x";
            // The leading zero is left out: 0x0D becomes "&#xD;", while 0x1F becomes "&#x1F;".
            if (c >= 0x10)
                out += digits[c >> 4];
            out += digits[c & 0xf];
            out += ';';
        }
        p = run + 1;
    }
}

void appendText(std::string& out, const char* name, const std::string& text)
{
    out += "<ns3:";
    out += name;
    if (text.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    appendEscaped(out, text);
    out += "</ns3:";
    out += name;
    out += '>';
}

void appendInteger(std::string& out, const char* name, int value)
{
    out += "<ns3:";
    out += name;
    out += '>';
    out += std::to_string(value);
    out += "</ns3:";
    out += name;
    out += '>';
}

// The head of an answer whose body is `length` bytes long.
void writeHead(std::string& out, std::size_t length, int soapVersion, bool keepAlive, std::string_view action)
{
    out += "HTTP/1.1 200 OK\r\nServer: gSOAP/2.8\r\nX-Frame-Options: SAMEORIGIN\r\nContent-Type: ";
    out += soapVersion == 2 ? "application/soap+xml" : "text/xml";
    out += "; charset=utf-8";
    if (soapVersion == 2 && !action.empty()) {
        out += "; action=\"";
        out += action;
        out += '"';
    }
    out += "\r\nContent-Length: ";
    out += std::to_string(length);
    out += keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
}

// The answer whose body is `before`, then `middle`, then `after`, each copied
// once.
void writeHttp(std::string& out, const std::string& before, std::string_view middle, std::string_view after,
               int soapVersion, bool keepAlive, std::string_view action)
{
    // Content-Length counts the three body pieces and not the head. The extra 256 bytes are room
    // for the head; a longer action costs a reallocation at most.
    const std::size_t length = before.size() + middle.size() + after.size();
    out.clear();
    out.reserve(length + 256);
    writeHead(out, length, soapVersion, keepAlive, action);
    out += before;
    out += middle;
    out += after;
}

// Hands out the same string on every call in a thread, emptied but with its capacity kept. A
// second call wipes what the first caller built, so an answer must be through writeHttp before the
// next one begins.
std::string& bodyBuffer()
{
    thread_local std::string body;
    body.clear();
    return body;
}

}  // namespace

// `element` goes unescaped into both the start and the end tag, so it must be a plain XML name.
void writeCodeAnswer(std::string& out, const char* element, int code, int soapVersion, bool keepAlive,
                     std::string_view action)
{
    std::string& body = bodyBuffer();
    beginEnvelope(body, soapVersion);
    body += "<ns1:";
    body += element;
    body += "><ns1:Response>";
    appendInteger(body, "ErrorCode", code);
    body += "</ns1:Response></ns1:";
    body += element;
    body += '>';
    writeHttp(out, body, std::string_view(), kEnvelopeEnd, soapVersion, keepAlive, action);
}

void writeMessageAnswer(std::string& out, const RoutedMessage* message, int soapVersion, bool keepAlive,
                        std::string_view action)
{
    static constexpr std::string_view kMessageEnd = "</ns1:Response></ns1:GetMessageResponse>";
    std::string& body = bodyBuffer();
    beginEnvelope(body, soapVersion);
    if (message == nullptr) {
        body += "<ns1:GetMessageResponse/>";
        writeHttp(out, body, std::string_view(), kEnvelopeEnd, soapVersion, keepAlive, action);
        return;
    }
    const RoutedMessage& m = *message;
    body += "<ns1:GetMessageResponse><ns1:Response><ns3:Token/>";
    appendText(body, "Topic", m.topic);
    appendText(body, "ReplyTopic", m.replyTopic);
    appendText(body, "Type", m.type);
    appendInteger(body, "Priority", m.priority);
    if (m.hasDeliveryMode)
        appendInteger(body, "DeliveryMode", m.deliveryMode);
    if (m.hasSessionId)
        appendText(body, "SessionId", m.sessionId);
    appendText(body, "MessageId", m.messageId);
    if (!m.hasPayload) {
        body += kMessageEnd;
        writeHttp(out, body, std::string_view(), kEnvelopeEnd, soapVersion, keepAlive, action);
        return;
    }
    body += "<ns3:Payload>";
    // Literal markup, as read, copied whole: gSOAP writes it unescaped, up
    // to a first zero byte.
    std::string_view payload;
    // The view points into the message, which has to stay unchanged until writeHttp has copied it.
    // Without markup the view stays empty and the Payload element is written with nothing in it.
    if (m.hasPayloadXml)
        payload = std::string_view(m.payloadXml.data(), std::strlen(m.payloadXml.c_str()));
    thread_local std::string after;
    after.clear();
    after += "</ns3:Payload>";
    after += kMessageEnd;
    after += kEnvelopeEnd;
    writeHttp(out, body, payload, after, soapVersion, keepAlive, action);
}

}  // namespace service
}  // namespace relaygate
