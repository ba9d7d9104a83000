#ifndef RELAYGATE_TOOL_OUTGOING_MESSAGE_H
#define RELAYGATE_TOOL_OUTGOING_MESSAGE_H

#include <string>

#include <boost/program_options.hpp>
#include <boost/shared_ptr.hpp>

#include <ombrix/CommonMessageProperties.h>

#include "CommandLine.h"

class ISerializable;
class LocalMessage;

namespace relaygate {
namespace tool {

// The header fields that `post` and `request` set from flags.
struct MessageHeader {
    std::string topic;
    std::string type;
    std::string replyTopic;
    std::string sessionId;
    CommonMessageProperties::DeliveryMode deliveryMode = CommonMessageProperties::BestEffort;
};

// --type, --delivery-mode, --session-id and, when `withReplyTopic`,
// --reply-topic.  The raw texts land in `header` and `deliveryMode`.
void addHeaderOptions(boost::program_options::options_description& options, MessageHeader& header,
                      std::string& deliveryMode, bool withReplyTopic);

// Checks the topic and converts --delivery-mode; UsageError on a mistake.
void checkHeader(const ParsedArguments& parsed, MessageHeader& header, const std::string& deliveryMode);

// A new message with its own fresh message id.
boost::shared_ptr<LocalMessage> makeMessage(const MessageHeader& header,
                                            const boost::shared_ptr<ISerializable>& payload);

// The header texts that travel in the request, for the size check.
std::string headerTexts(const MessageHeader& header);

}  // namespace tool
}  // namespace relaygate

#endif
