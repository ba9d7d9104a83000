#include "protocol/ReplyEnd.h"

#include "soapH.h"

namespace relaygate {

void emptyNamespaceStack(struct soap* soap)
{
    const unsigned int level = soap->level;
    soap->level = 0;
    soap_pop_namespace(soap);   // everything at level 0 and deeper
    soap->level = level;
}

int endReply(struct soap* soap)
{
    // Attachments are not part of the contract; should a reply carry them,
    // gSOAP's own ending deals with them.
    if ((soap->mode & (SOAP_ENC_DIME | SOAP_ENC_MIME)) || soap->xlist != nullptr)
        return soap_end_recv(soap);

    soap->part = SOAP_END;
    soap->wsuid = nullptr;
    soap->c14nexclude = nullptr;
    soap->c14ninclude = nullptr;
    soap->ffilterrecv = nullptr;
    soap->dime.list = soap->dime.first;
    soap->dime.first = nullptr;
    soap->dime.last = nullptr;
    soap->mime.list = soap->mime.first;
    soap->mime.first = nullptr;
    soap->mime.last = nullptr;
    soap->mime.boundary = nullptr;
    // The rest of a chunked body, up to its last chunk, belongs to this
    // reply.
    if ((soap->mode & SOAP_IO) == SOAP_IO_CHUNK)
        while (static_cast<int>(soap->ahead) != EOF && !soap_recv_raw(soap))
            continue;
    emptyNamespaceStack(soap);
    if (soap->fpreparefinalrecv)
        return soap->error = soap->fpreparefinalrecv(soap);
    return SOAP_OK;
}

}  // namespace relaygate
