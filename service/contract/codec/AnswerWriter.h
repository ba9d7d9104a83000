#ifndef RELAYGATED_CODEC_ANSWER_WRITER_H
#define RELAYGATED_CODEC_ANSWER_WRITER_H

#include <string>
#include <string_view>

#include "RoutedMessage.h"

namespace relaygate {
namespace service {

// The whole HTTP answers of the frequent operations, byte for byte as
// gSOAP's generated writers put them (tree output, no indentation, every
// namespace of the table declared on the envelope), at the cost of their
// bytes: texts are escaped a run at a time and a payload is copied whole.

// `action` is the request's SOAPAction, which a SOAP 1.2 answer names in
// its Content-Type; empty for none.

// "ns1:<element>" holding "ns1:Response" with its "ns3:ErrorCode".
void writeCodeAnswer(std::string& out, const char* element, int code, int soapVersion, bool keepAlive,
                     std::string_view action = std::string_view());

// "ns1:GetMessageResponse", with `message` or without "ns1:Response" when
// it is null.  The sender's token is never written.
void writeMessageAnswer(std::string& out, const RoutedMessage* message, int soapVersion, bool keepAlive,
                        std::string_view action = std::string_view());

}  // namespace service
}  // namespace relaygate

#endif
