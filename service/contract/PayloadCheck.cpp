#include "PayloadCheck.h"

#include <cstdint>
#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "soapH.h"

namespace relaygate {
namespace service {

void initPayloadCheck()
{
    xmlInitParser();
}

bool isWellFormedElement(const std::string& markup)
{
    if (markup.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;   // an empty payload element: nothing to break
    if (markup.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    // One parser per thread, reset for each payload: its set-up is a third
    // of the cost of a small payload's check.
    thread_local std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> parser(xmlNewParserCtxt(),
                                                                                   &xmlFreeParserCtxt);
    if (!parser)
        return false;
    // No network, no entity substitution, no DTD loading; undeclared prefixes
    // are only namespace warnings, since they may be bound by the sender's
    // envelope.  libxml2's own depth limit (256) stays in force.
    xmlDocPtr doc = xmlCtxtReadMemory(parser.get(), markup.data(), static_cast<int>(markup.size()), "payload.xml",
                                      nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return false;
    xmlFreeDoc(doc);
    return true;
}

bool carriesPayloadUnchanged(const ns3__LocalMessageType& message)
{
    return message.Payload == nullptr || message.Payload->__any == nullptr ||
           isWellFormedElement(message.Payload->__any);
}

}  // namespace service
}  // namespace relaygate
