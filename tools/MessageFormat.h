#ifndef RELAYGATE_TOOL_MESSAGE_FORMAT_H
#define RELAYGATE_TOOL_MESSAGE_FORMAT_H

#include <string>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "CommandLine.h"

class LocalMessage;

namespace relaygate {
namespace tool {

// How `listen` and `request` show a received message.
enum class OutputFormat {
    Readable,   // one escaped line: "topic [type]: payload"
    Json,       // one JSON object per line
    Raw         // the payload's text or element as it is, for pipes
};

struct OutputSettings {
    OutputFormat format = OutputFormat::Readable;
    bool newline = true;   // --raw --no-newline: payloads back to back
};

// --json, --raw and --no-newline.
void addOutputOptions(boost::program_options::options_description& options);
OutputSettings outputSettings(const ParsedArguments& parsed);

// What is written for one message, newline included when there is one.
std::string formatMessage(const LocalMessage& message, const OutputSettings& settings);

// "topic: text", with the type in brackets when there is one and control
// characters escaped so that a payload cannot break the line.
std::string readableLine(const LocalMessage& message);

// topic, replyTopic, type, deliveryMode, sessionId, payloadType ("text",
// "xml" or "none") and payload (the text, the element, or null).  The
// sender's message id and priority are not here: the library does not carry
// them into received messages.
nlohmann::json messageJson(const LocalMessage& message);

// One JSON line; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string jsonLine(const nlohmann::json& value);

}  // namespace tool
}  // namespace relaygate

#endif
