/*
 * Turns a failed gSOAP call, or a refusal code from the service, into one line of English.
 * describeCallFailure() gives the first explanation that applies: no context, time run out, a
 * problem noted by the transport, and last the gSOAP status. Fault text passes through printable()
 * before it joins the line.
 */
#include "client/CallFailure.h"

#include <cstring>

#include "protocol/SoapContext.h"
#include "soapH.h"

namespace relaygate {

namespace {

const std::size_t kMaxPeerText = 200;

// Control bytes and DEL become spaces, so a line break from the peer cannot split the message. The
// cast keeps bytes from 0x80 up from counting as negative where char is signed. Null gives an
// empty string.
std::string printable(const char* text)
{
    std::string out;
    for (const char* c = text; c != nullptr && *c != '\0' && out.size() < kMaxPeerText; ++c)
        out += (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) ? ' ' : *c;
    return out;
}

// The result brings its own ": ", so callers append it as it is and an absent fault adds nothing.
std::string faultText(struct soap* soap)
{
    const char* text = soap->fault != nullptr ? soap_fault_string(soap) : nullptr;
    const std::string said = printable(text);
    return said.empty() ? std::string() : ": " + said;
}

std::string systemText(struct soap* soap)
{
    return soap->errnum != 0 ? std::string(": ") + std::strerror(soap->errnum) : std::string();
}

}  // namespace

std::string describeCallFailure(struct soap* soap, int status, const std::string& endpoint)
{
    const std::string service = "the service at " + endpoint;
    // Tested first, since everything below reads from the context.
    if (soap == nullptr || status == SOAP_NULL)
        return "there is no connection to the service";
    // What the transport itself ran into says more than the status: a peer
    // of another user, a call out of time, a reply refused unread.
    const std::string problem = callProblem(soap);
    // Asked before the bare problem is returned, so that the problem becomes a detail of the
    // timeout instead of hiding it.
    if (callRanOutOfTime(soap))
        return "the call to " + service + " ran out of time" + (problem.empty() ? std::string() : ": " + problem);
    if (!problem.empty())
        return problem;
    switch (status) {
    case SOAP_TCP_ERROR:
        return "cannot connect to " + service + systemText(soap);
    case SOAP_EOF:
        // gSOAP reports a timeout as SOAP_EOF with errnum 0, the same as an orderly close, hence
        // the wording that names both.
        return "the connection to " + service + " ended before its answer" +
               (soap->errnum != 0 ? systemText(soap) : std::string(" (closed, or out of time)"));
    case SOAP_CLI_FAULT:
        return service + " refused the request" + faultText(soap);
    case SOAP_SVR_FAULT:
    case SOAP_FAULT:
        return service + " failed the request" + faultText(soap);
    case SOAP_USER_ERROR:
        return "the message's payload cannot be written";
    case SOAP_EOM:
        return "out of memory";
    default:
        return "the answer of " + service + " cannot be read (gSOAP status " + std::to_string(status) + ")";
    }
}

// A code without a case, such as 28, still yields the sentence with its number. Zero is not
// filtered here and would read as a refusal.
std::string describeServiceCode(int code)
{
    const std::string refused = "the service refused the request with code " + std::to_string(code);
    switch (code) {
    case 20:
        return refused + ": the topic is empty";
    case 21:
        return refused + ": too many unanswered challenges; try again later";
    case 22:
        return refused + ": it does not serve this protocol";
    case 23:
        return refused + ": the payload cannot reach receivers unchanged";
    case 24:
        return refused + ": the request is larger than the service accepts (MaxRequestBytes)";
    case 25:
        return refused + ": the topic is longer than the service accepts (MaxTopicBytes)";
    case 26:
        return refused + ": this session has subscribed too many topics (MaxTopicsPerSession)";
    case 27:
        return refused + ": the message id is longer than the service accepts (MaxMessageIdBytes)";
    default:
        return refused;
    }
}

}  // namespace relaygate
