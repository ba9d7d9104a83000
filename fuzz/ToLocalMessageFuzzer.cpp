// Input: the children of one wire message ("ns3:Token", "ns3:Payload" and
// the rest, in any order and form).  They arrive in a GetMessage reply, as
// from the service; when the call reads a message, the host message is
// made from it as the receiver makes it, and every field of it is read.

#include <cstddef>
#include <cstdint>
#include <string>

#include <ombrix/LocalMessage.h>
#include <ombrix/Serializer.h>

#include "ContractNamespaces.h"
#include "FuzzedReply.h"
#include "mapping/MessageMapping.h"

namespace {

using relaygate::fuzz::touch;

const std::string kBefore =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\" xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\">"
    "<SOAP-ENV:Body><ns1:GetMessageResponse><ns1:Response>";
const std::string kAfter = "</ns1:Response></ns1:GetMessageResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

volatile std::size_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static relaygate::fuzz::FuzzedReply reply;
    static ns3__TokenType token;
    static _ns1__GetMessage request;
    token.Token = "own-token";
    request.Request = &token;

    const std::string body = kBefore + std::string(reinterpret_cast<const char*>(data), size) + kAfter;
    if (!reply.prepare("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body))
        return 0;
    _ns1__GetMessageResponse response;
    std::size_t sum =
        static_cast<std::size_t>(soap_call___ns1__GetMessage(reply.soap(), reply.endpoint(), &request, &response));
    // The receiver converts a message whatever the status of the call.
    if (response.Response != nullptr) {
        boost::shared_ptr<LocalMessage> message = toLocalMessage(*response.Response);
        sum += touch(message->getMessageType()) + touch(message->getTargetTopic()) +
               touch(message->getReplyTopic()) + touch(message->getMessageId().getValue()) +
               touch(message->getSessionId().getValue()) + static_cast<std::size_t>(message->getDeliveryMode());
        if (message->getPayload())
            sum += touch(Serializer::getInstance()->serialize(message->getPayload()));
    }
    g_sink = sum;
    reply.finish();
    return 0;
}
