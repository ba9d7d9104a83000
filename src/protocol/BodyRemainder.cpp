#include "protocol/BodyRemainder.h"

#include "soapH.h"

namespace relaygate {

int readBodyRemainder(struct soap* soap)
{
    for (;;) {
        int type = 0;
        if (soap_getelement(soap, nullptr, &type) != nullptr)
            continue;
        if (soap->error == SOAP_NO_TAG || soap->error == SOAP_EOF) {
            // The end tag of the Body (or of the input) is next; the caller
            // checks it with soap_body_end_in.
            soap->error = SOAP_OK;
            return SOAP_OK;
        }
        if (soap->error != SOAP_OK)
            return soap->error;
        // A reader that yields nothing without an error has still consumed
        // its element, unless the element is left peeked: then it is not
        // one the contract knows.
        if (soap->peeked)
            return soap->error = SOAP_TAG_MISMATCH;
    }
}

}  // namespace relaygate
