#ifndef RELAYGATE_TOOL_PAYLOAD_OPTIONS_H
#define RELAYGATE_TOOL_PAYLOAD_OPTIONS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <boost/shared_ptr.hpp>

#include "CommandLine.h"

class ISerializable;

namespace relaygate {
namespace tool {

// An operation that cannot be done although the command line is right (a
// file that cannot be read, a payload over the service's limit): main
// prints it as one line and exits 1.
class CommandFailure : public std::runtime_error {
public:
    explicit CommandFailure(const std::string& message) : std::runtime_error(message) {}
};

// Where the payload of `post` and `request` comes from.  At most one source
// flag may be given; without one the message has no payload.
enum class PayloadSource { None, Text, Xml, TextFile, XmlFile, Lines };

struct PayloadFlags {
    std::string text;
    std::string xml;
    std::string file;
    std::string xmlFile;
};

// --text, --xml, --file and --xml-file; --stdin as well when `withLines`.
void addPayloadOptions(boost::program_options::options_description& options, PayloadFlags& flags,
                       bool withLines);

// The one source that the command line names; UsageError for several.
PayloadSource payloadSource(const ParsedArguments& parsed);

// The largest request the domain's service accepts: Relaygate/MaxRequestBytes
// of its store, else relaygated's default.  0 when the store's value is not
// one relaygated would start with, so nothing is assumed.
std::uint64_t knownRequestLimit(const std::string& domain);

// The payload of a single-message source (not None or Lines).  A file ("-"
// is standard input) is read whole, as one message, and refused once it
// passes `limit` bytes (0: relaygated's upper bound).  UsageError for a bad
// flag value, CommandFailure for a file that cannot be read or used.
// For --xml and --xml-file, a byte order mark, an XML declaration, white
// space and comments around the element are taken off (XmlDocument.h);
// when `removed` is given, a line saying what was taken off goes there.
boost::shared_ptr<ISerializable> loadPayload(PayloadSource source, const PayloadFlags& flags, std::uint64_t limit,
                                             std::vector<std::string>* removed = nullptr);

// Refuses (CommandFailure) a message whose request is sure to pass `limit`:
// the serialised payload and the header texts alone are more than that.
// Nothing is refused when `limit` is 0; the service decides near the limit.
// The size of the message before the envelope goes round it: the
// serialised payload and the header texts.
std::uint64_t messageBytes(const boost::shared_ptr<ISerializable>& payload, const std::string& headerTexts);

// For a request the service refused with code 24: how large the message
// was and the limit, "the message is 3900 bytes before its envelope; the
// service accepts requests of MaxRequestBytes=4096".
std::string requestTooLargeDetail(std::uint64_t messageSize, std::uint64_t limit);

void checkRequestSize(const boost::shared_ptr<ISerializable>& payload, const std::string& headerTexts,
                      std::uint64_t limit);

}  // namespace tool
}  // namespace relaygate

#endif
