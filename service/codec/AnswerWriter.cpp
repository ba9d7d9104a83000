/*
 * Writes complete HTTP answers with a SOAP 1.1 or 1.2 envelope straight into strings, without a
 * gSOAP context. Both public functions build the envelope in a buffer of the thread first, and
 * writeHttp() then puts the head and that body into the caller's string, because the head must
 * state the body's length.
 */
#include "codec/AnswerWriter.h"

#include <cstring>

#include "ContractNamespaces.h"

namespace relaygate {
namespace service {

namespace {

// Begins with the quote that closes the attribute beginEnvelope() leaves open, so it fits only
// after that text.
constexpr std::string_view kEnvelopeTail =
    "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\" xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\"><SOAP-ENV:Body>";
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";

void beginEnvelope(std::string& body, int soapVersion)
{
    body += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    if (soapVersion == 2)
        body += "http://www.w3.org/2003/05/soap-envelope\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding";
    else
        body += "http://schemas.xmlsoap.org/soap/envelope/\" xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/";
    body += kEnvelopeTail;
}

// Characters gSOAP writes as references in element text.
bool needsReference(unsigned char c)
{
    return c == '&' || c == '<' || c == '>' || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
}

// Copies each run of plain characters in one append and stops only at those that need a reference.
// Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
void appendEscaped(std::string& out, const std::string& text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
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
            // No leading zero is written: 0x0d gives the single digit D, 0x1f gives 1F.
            if (c >= 0x10)
                out += digits[c >> 4];
            out += digits[c & 0xf];
            out += ';';
        }
        p = run + 1;
    }
}

// Empty text still gives an element, in its self-closing form. The name is written as it stands,
// so it must be a valid element name.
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

void writeHttp(std::string& out, const std::string& body, int soapVersion, bool keepAlive, std::string_view action)
{
    out.clear();
    // The 200 bytes are an estimate for the head; a longer one only costs another allocation.
    out.reserve(body.size() + 200);
    out += "HTTP/1.1 200 OK\r\nServer: gSOAP/2.8\r\nX-Frame-Options: SAMEORIGIN\r\nContent-Type: ";
    out += soapVersion == 2 ? "application/soap+xml" : "text/xml";
    out += "; charset=utf-8";
    // Only SOAP 1.2 carries the action as a parameter of the content type.
    if (soapVersion == 2 && !action.empty()) {
        out += "; action=\"";
        out += action;
        out += '"';
    }
    out += "\r\nContent-Length: ";
    // Counts bytes, not characters, as HTTP requires, so the body must be finished by now.
    out += std::to_string(body.size());
    out += keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    out += body;
}

// The buffer keeps its capacity from answer to answer, which saves allocations. Each call empties
// it, so a thread can build only one body at a time.
std::string& bodyBuffer()
{
    thread_local std::string body;
    body.clear();
    return body;
}

}  // namespace

// The element name comes without prefix and is used for both the opening and the closing tag, so
// the two always match.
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
    body += kEnvelopeEnd;
    writeHttp(out, body, soapVersion, keepAlive, action);
}

void writeMessageAnswer(std::string& out, const RoutedMessage* message, int soapVersion, bool keepAlive,
                        std::string_view action)
{
    std::string& body = bodyBuffer();
    // An estimate again: escaping may make the text longer, and the string then grows by itself.
    if (message != nullptr)
        body.reserve(message->payloadXml.size() + message->topic.size() + 1024);
    beginEnvelope(body, soapVersion);
    // A null message stands for a poll that ended with nothing: the response element is written
    // empty.
    if (message == nullptr) {
        body += "<ns1:GetMessageResponse/>";
    } else {
        const RoutedMessage& m = *message;
        body += "<ns1:GetMessageResponse><ns1:Response><ns3:Token/>";
        appendText(body, "Topic", m.topic);
        appendText(body, "ReplyTopic", m.replyTopic);
        appendText(body, "Type", m.type);
        appendInteger(body, "Priority", m.priority);
        // DeliveryMode and SessionId are left out when the message has none, whereas an empty
        // Topic or MessageId still gives an empty element.
        if (m.hasDeliveryMode)
            appendInteger(body, "DeliveryMode", m.deliveryMode);
        if (m.hasSessionId)
            appendText(body, "SessionId", m.sessionId);
        appendText(body, "MessageId", m.messageId);
        // A payload flagged without markup gives an empty Payload element, which a receiver can
        // tell from no payload at all.
        if (m.hasPayload) {
            body += "<ns3:Payload>";
            // Literal markup, as read: gSOAP writes it unescaped, up to a
            // first zero byte.
            const std::size_t length = m.hasPayloadXml ? std::strlen(m.payloadXml.c_str()) : 0;
            body.append(m.payloadXml.data(), length);
            body += "</ns3:Payload>";
        }
        body += "</ns1:Response></ns1:GetMessageResponse>";
    }
    body += kEnvelopeEnd;
    writeHttp(out, body, soapVersion, keepAlive, action);
}

}  // namespace service
}  // namespace relaygate
