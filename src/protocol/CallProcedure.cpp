#include "protocol/CallProcedure.h"

#include "protocol/BodyRemainder.h"
#include "protocol/CallTransport.h"
#include "protocol/FaultStatus.h"
#include "protocol/ReplyBegin.h"
#include "protocol/ReplyEnd.h"
#include "protocol/SoapContext.h"
#include "soapH.h"

namespace relaygate {

namespace {

int writeEnvelope(struct soap* soap, const CallOperation& operation)
{
    if (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
        operation.writeRequest(soap) || soap_body_end_out(soap) || soap_envelope_end_out(soap))
        return soap->error;
    return SOAP_OK;
}

// Ends the call and drops the connection: after a failure the position in
// the reply stream is unknown, so a kept-alive connection would hand the
// rest of this reply to the next call.
int dropConnection(struct soap* soap)
{
    soap->keep_alive = 0;
    return soap_closesock(soap);
}

// What soap_begin does for a call, without its walk over gSOAP's id and
// pointer tables: a released context has nothing in them that writing a
// request could meet (tree output uses neither), and the reply's beginning
// walks them itself whenever they may not be empty (ReplyBegin.h).
// Anything else left from an interrupted call takes the full reset.
void beginMessage(struct soap* soap)
{
    if (soap->blist != nullptr || soap->xlist != nullptr) {
        soap_begin(soap);
    } else {
        soap->error = SOAP_OK;
        if (!soap->keep_alive) {
            soap->buflen = 0;
            soap->bufidx = 0;
        }
        soap->encoding = 0;
        soap->mode = 0;
        soap->part = SOAP_END;
        soap->peeked = 0;
        soap->ahead = 0;
        soap->level = 0;
    }
    // A reply that bound a table prefix to another URI (another schema
    // year, say) left that URI in the table; requests declare the table's.
    // The declarations of a reply whose reading stopped early go first, or
    // setting the table again would bind them once more.
    emptyNamespaceStack(soap);
    const struct Namespace* table = soap->local_namespaces;
    for (const struct Namespace* row = table; row != nullptr && row->id != nullptr; ++row)
        if (row->out != nullptr) {
            soap_set_namespaces(soap, soap->namespaces);
            break;
        }
}

int runCall(struct soap* soap, const char* endpoint, CallOperation& operation)
{
    beginMessage(soap);
    // A SOAP 1.2 reply switches the context's version; requests stay 1.1.
    soap_set_version(soap, 1);
    soap->encodingStyle = nullptr;   // literal, every call
    // The request is written once, into gSOAP's store, which gives the
    // HTTP head its length; gSOAP puts the output mode back after sending.
    soap->omode = (soap->omode & ~SOAP_IO) | SOAP_IO_STORE;

    soap_serializeheader(soap);
    operation.markRequest(soap);

    if (soap_begin_count(soap))
        return soap->error;
    if ((soap->mode & SOAP_IO_LENGTH) && writeEnvelope(soap, operation))
        return soap->error;
    if (soap_end_count(soap))
        return soap->error;

    if (soap_connect(soap, endpoint, operation.soapAction()) || writeEnvelope(soap, operation) ||
        soap_end_send(soap) || sendWrittenRequest(soap))
        return dropConnection(soap);

    if (!operation.wantsResponse())
        return dropConnection(soap);   // the unread reply must not reach the next call

    operation.resetResponse(soap);
    if (beginReply(soap))
        return dropConnection(soap);
    replyBeginRead(soap);
    if (soap->error || soap_envelope_begin_in(soap) || soap_recv_header(soap) || soap_body_begin_in(soap))
        return dropConnection(soap);

    if (operation.readResponseElement(soap) == SOAP_OK)
        readBodyRemainder(soap);
    if (soap->error != SOAP_OK) {
        if (soap->error == SOAP_TAG_MISMATCH && soap->level == 2) {
            // A direct child of the Body that is not the response: a Fault,
            // or something outside the contract.
            bool complete = false;
            readFaultStatus(soap, complete);
            return complete ? soap_closesock(soap) : dropConnection(soap);
        }
        return dropConnection(soap);
    }

    if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || endReply(soap))
        return dropConnection(soap);
    return soap_closesock(soap);
}

}  // namespace

int performCall(struct soap* soap, const char* endpoint, CallOperation& operation)
{
    if (endpoint == nullptr)
        endpoint = kDefaultEndpoint;
    beginCallTransport(soap);
    const int status = runCall(soap, endpoint, operation);
    noteReplyReadingEnded(soap);
    return endCallTransport(soap, status);
}

}  // namespace relaygate
