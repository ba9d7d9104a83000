// Input: the service's whole reply to GetMessage (HTTP head and body).  The
// same reply is read twice by the call procedure, with the reply begun by
// soap_begin_recv and by the library's beginning without the table walks;
// the two readings must end alike: status, HTTP status, fault text, the
// transport's account and the members read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzedReply.h"
#include "protocol/ReplyBegin.h"
#include "protocol/SoapContext.h"

namespace {

std::string reading(relaygate::fuzz::FuzzedReply& reply, const std::string& bytes, bool quick)
{
    static ns3__TokenType token;
    static _ns1__GetMessage request;
    token.Token = "own-token";
    request.Request = &token;
    struct soap* soap = reply.soap();
    relaygate::setQuickReplyBegin(soap, quick);
    if (!reply.prepare(bytes))
        return "not prepared";
    _ns1__GetMessageResponse response;
    std::string out = std::to_string(soap_call___ns1__GetMessage(soap, reply.endpoint(), &request, &response));
    out += " http " + std::to_string(soap->status) + " problem " + relaygate::callProblem(soap);
    const char** fault = soap_faultstring(soap);
    out += " fault " + std::string(fault != nullptr && *fault != nullptr ? *fault : "-");
    const ns3__LocalMessageType* m = response.Response;
    if (m != nullptr) {
        out += "|" + m->Token + "|" + m->Topic + "|" + m->ReplyTopic + "|" + m->Type + "|" + m->MessageId + "|" +
               std::to_string(m->Priority);
        out += m->Payload == nullptr ? std::string("|no payload")
                                     : m->Payload->__any == nullptr ? std::string("|null")
                                                                     : "|[" + std::string(m->Payload->__any) + "]";
    }
    reply.finish();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static relaygate::fuzz::FuzzedReply reply;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string slow = reading(reply, bytes, false);
    const std::string quick = reading(reply, bytes, true);
    if (slow != quick) {
        std::fprintf(stderr, "the two readings differ:\n  gSOAP: %s\n  quick: %s\n", slow.c_str(), quick.c_str());
        std::abort();
    }
    return 0;
}
