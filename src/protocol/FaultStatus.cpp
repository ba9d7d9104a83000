/*
 * Turns a SOAP Fault in a reply into a gSOAP status. readFaultStatus parses the element, takes the
 * code from its SOAP 1.1 or 1.2 place, has faultCodeStatus map it, and then reads the reply to its
 * end. The mapping first resolves the code's prefix through the context's namespace table, so that
 * codes are compared by URI.
 */
#include "protocol/FaultStatus.h"

#include "protocol/BodyRemainder.h"
#include "protocol/ReplyEnd.h"
#include "soapH.h"

#include <cstring>
#include <string>

namespace relaygate {

namespace {

const char* const kSoap11Envelope = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kSoap12Envelope = "http://www.w3.org/2003/05/soap-envelope";

// The URI that a namespace table prefix stands for in the reply being read.
std::string tableUri(struct soap* soap, const std::string& prefix)
{
    const struct Namespace* table = soap->local_namespaces != nullptr ? soap->local_namespaces : soap->namespaces;
    for (const struct Namespace* row = table; row != nullptr && row->id != nullptr; ++row) {
        if (prefix == row->id) {
            // When set, `out` holds the URI the context has taken from a message, so it goes
            // before the table's own ns.
            if (row->out != nullptr)
                return row->out;
            return row->ns != nullptr ? row->ns : "";
        }
    }
    return std::string();
}

bool isCode(const std::string& local, const char* name)
{
    // SOAP 1.1 refines codes with dotted suffixes ("Client.Authentication").
    const std::size_t length = std::strlen(name);
    return local.compare(0, length, name) == 0 && (local.size() == length || local[length] == '.');
}

}  // namespace

int faultCodeStatus(struct soap* soap, const char* code)
{
    if (code == nullptr)
        return SOAP_FAULT;
    const std::string text = code;
    std::string uri;
    std::string local;
    // Tested before the search for a colon because a URI has colons of its own. With "urn:x":Busy,
    // close is 6, the URI is urn:x and the local name Busy starts at 8.
    if (!text.empty() && text[0] == '"') {
        const std::size_t close = text.find('"', 1);
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return SOAP_FAULT;
        uri = text.substr(1, close - 1);
        local = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos)
            return SOAP_FAULT;   // no namespace: not one of the SOAP codes
        uri = tableUri(soap, text.substr(0, colon));
        local = text.substr(colon + 1);
    }

    if (uri == kSoap11Envelope) {
        if (isCode(local, "Client"))
            return SOAP_CLI_FAULT;
        if (isCode(local, "Server"))
            return SOAP_SVR_FAULT;
    } else if (uri == kSoap12Envelope) {
        if (local == "Sender")
            return SOAP_CLI_FAULT;
        if (local == "Receiver")
            return SOAP_SVR_FAULT;
    } else {
        return SOAP_FAULT;
    }
    if (local == "MustUnderstand")
        return SOAP_MUSTUNDERSTAND;
    if (local == "VersionMismatch")
        return SOAP_VERSIONMISMATCH;
    return SOAP_FAULT;
}

int readFaultStatus(struct soap* soap, bool& complete)
{
    complete = false;
    // Cleared so that the test after a failed parse sees only what this parse set.
    soap->error = SOAP_OK;
    soap->fault = soap_in_SOAP_ENV__Fault(soap, "SOAP-ENV:Fault", nullptr, nullptr);
    if (soap->fault == nullptr) {
        if (soap->error == SOAP_OK || soap->error == SOAP_NO_TAG)
            soap->error = SOAP_TAG_MISMATCH;
        return soap->error;
    }

    const char* code = soap->fault->faultcode;
    if (code == nullptr && soap->fault->SOAP_ENV__Code != nullptr)
        code = soap->fault->SOAP_ENV__Code->SOAP_ENV__Value;
    // Kept in a local because the reads that follow may overwrite soap->error.
    const int status = faultCodeStatus(soap, code);

    // Goes from the inside out: Body remainder, Body end, Envelope end, reply end. The first
    // failure stops the chain, and its error is returned instead of the fault's status, with
    // `complete` still false.
    if (readBodyRemainder(soap) || soap_body_end_in(soap) || soap_envelope_end_in(soap) || endReply(soap))
        return soap->error;
    complete = true;
    // soap->error is nonzero even after a full read, so only `complete` tells the two outcomes
    // apart.
    return soap->error = status;
}

}  // namespace relaygate
