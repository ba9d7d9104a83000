// Input: the service's whole reply to GetMessage (HTTP head and body).  The
// same reply is read twice by the call procedure, with the reply begun by
// soap_begin_recv and by the library's beginning without the table walks;
// the two readings must end alike: status, HTTP status, fault text, the
// transport's account and the members read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzedReply.h"
#include "protocol/ReplyBegin.h"
#include "protocol/SoapContext.h"

namespace {

std::string reading(relaygate::fuzz::FuzzedReply& reply, const std::string& bytes, bool quick)
{
    relaygate::setQuickReplyBegin(reply.soap(), quick);
    return relaygate::fuzz::getMessageReading(reply, bytes, [](struct soap* soap) {
        const char** fault = soap_faultstring(soap);
        return " http " + std::to_string(soap->status) + " problem " + relaygate::callProblem(soap) + " fault " +
               std::string(fault != nullptr && *fault != nullptr ? *fault : "-");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static relaygate::fuzz::FuzzedReply reply;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    relaygate::fuzz::requireSameReadings(reply, bytes, reading);
    return 0;
}
