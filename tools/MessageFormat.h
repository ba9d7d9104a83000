#ifndef RELAYGATE_TOOL_MESSAGE_FORMAT_H
#define RELAYGATE_TOOL_MESSAGE_FORMAT_H

#include <string>

#include <nlohmann/json.hpp>

class LocalMessage;

namespace relaygate {
namespace tool {

// How `listen` shows a received message.  Both forms are exactly one line.

// "topic: text", with the type in brackets when there is one and control
// characters escaped so that a payload cannot break the line.
std::string readableLine(const LocalMessage& message);

// topic, replyTopic, type, deliveryMode, sessionId, payloadType ("text",
// "xml" or "none") and payload (the text, the element, or null).
nlohmann::json messageJson(const LocalMessage& message);

// One JSON line; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string jsonLine(const nlohmann::json& value);

}  // namespace tool
}  // namespace relaygate

#endif
