// Input: the content of "ns3:Payload" in a GetMessage reply (after a first
// byte that says how the reply is framed).  The same reply is read twice by
// the call procedure, with the payload's quick reading off (gSOAP's literal
// reader) and on; the two readings must give the same status, the same
// members and the same literal.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ChunkedMessage.h"
#include "ContractNamespaces.h"
#include "FuzzedReply.h"
#include "protocol/PayloadLiteral.h"

namespace {

const std::string kBefore =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\" xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\">"
    "<SOAP-ENV:Body><ns1:GetMessageResponse><ns1:Response><ns3:Token>t</ns3:Token><ns3:Topic>p</ns3:Topic>"
    "<ns3:ReplyTopic/><ns3:Type>y</ns3:Type><ns3:Priority>0</ns3:Priority><ns3:MessageId>m</ns3:MessageId>"
    "<ns3:Payload>";
const std::string kAfter = "</ns3:Payload></ns1:Response></ns1:GetMessageResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

std::string framed(const std::string& body, unsigned char how)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n";
    if ((how & 1) == 0)
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return relaygate::testing::chunkedMessage(head, body, 64 + (how >> 1) * 37u);
}

std::string reading(relaygate::fuzz::FuzzedReply& reply, const std::string& bytes, bool quick)
{
    relaygate::setQuickPayloadReading(reply.soap(), quick);
    return relaygate::fuzz::getMessageReading(reply, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static relaygate::fuzz::FuzzedReply reply;
    if (size == 0)
        return 0;
    const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string bytes = framed(kBefore + content + kAfter, data[0]);
    relaygate::fuzz::requireSameReadings(reply, bytes, reading);
    return 0;
}
