// Input: a payload element's markup.  relaygated's payload check reads an
// element that holds only text in a short way of its own; whatever the
// bytes, its verdict must be libxml2's on the whole markup.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PayloadCheck.h"
// gSOAP's library wants the contract's namespace table, which nothing else
// of the service is linked in here to bring.
#include "soapH.h"
#include "Relaygate.nsmap"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = (relaygate::service::initPayloadCheck(), true);
    (void)ready;
    const std::string markup(reinterpret_cast<const char*>(data), size);
    const bool whole = relaygate::service::isWellFormedElementByParser(markup);
    if (relaygate::service::isWellFormedElement(markup) != whole) {
        std::fprintf(stderr, "payload check: verdict differs from the whole parse (%d)\n", whole ? 1 : 0);
        std::abort();
    }
    return 0;
}
