/*
 * Walks the context's attribute list and stops with SOAP_LENGTH at the first name past the cap,
 * however long the list is.
 */
#include "protocol/ReaderLimits.h"

#include "protocol/SoapContext.h"

namespace relaygate {

int checkReaderLimits(struct soap* soap, const char*& reason)
{
    std::size_t names = 0;
    for (const struct soap_attribute* a = soap->attributes; a != nullptr; a = a->next)
        if (++names > kMaxReplyAttributeNames) {
            reason = "the reply has more attribute names than the reader accepts";
            return SOAP_LENGTH;
        }
    return SOAP_OK;
}

}  // namespace relaygate
