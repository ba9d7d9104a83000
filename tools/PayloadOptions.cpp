/*
 * Finds out which payload source the command line names, loads it into a payload object and checks
 * its size before anything is sent. payloadSource picks the source, knownRequestLimit reads the
 * domain's limit, loadPayload applies it while reading files, and checkRequestSize applies it to
 * the serialised message. A limit of 0 means unknown throughout: reading then falls back to the
 * largest possible limit, and the size check is skipped. Bad flag values raise UsageError, while
 * unusable file content raises CommandFailure.
 */
#include "PayloadOptions.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/Serializer.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

#include "TextEscape.h"
#include "XmlDocument.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

// relaygated's default and its largest accepted value of MaxRequestBytes.
const std::uint64_t kDefaultRequestLimit = 1048576;
// Serves both as the upper bound for a stored limit and as the reading limit when none is known.
const std::uint64_t kLargestRequestLimit = 1ULL << 30;

std::string limitText(std::uint64_t limit)
{
    return "MaxRequestBytes=" + std::to_string(limit);
}

// The whole of `in`, refused once it passes `limit` bytes.
std::string readWhole(std::istream& in, const std::string& name, std::uint64_t limit)
{
    // The size is tested after each block, so an endless input is refused after at most one 64 KiB
    // buffer beyond the limit. With a limit of 4096, a file of 4096 bytes passes and one of 4097
    // does not.
    std::string content;
    char buffer[64 * 1024];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read normally comes up short and sets the fail state, but gcount() still tells
        // how many bytes arrived; they must be appended before the loop condition ends the loop.
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (content.size() > limit)
            throw CommandFailure(name + " is larger than the service accepts (" + limitText(limit) + ")");
    }
    // Reaching the end sets eof and fail, not bad, so this singles out real read errors.
    if (in.bad())
        throw CommandFailure("cannot read " + name + ": " + std::strerror(errno));
    return content;
}

std::string readFile(const std::string& path, std::uint64_t limit)
{
    if (path == "-") {
        // An end-of-file state left on std::cin would make readWhole's loop stop before its first
        // read and return an empty payload.
        std::cin.clear();
        return readWhole(std::cin, "standard input", limit);
    }
    // Binary mode keeps the bytes as they are in the file, without line-end translation.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw CommandFailure("cannot read " + escapeControls(path) + ": " + std::strerror(errno));
    return readWhole(file, escapeControls(path), limit);
}

// The element of `document` as a payload; `refuse` throws with the reason
// and its fix.  What was taken off around the element goes to `removed`,
// as "NAME: what, what".
template <class Refuse>
boost::shared_ptr<ISerializable> xmlPayload(const std::string& document, const std::string& name,
                                            std::vector<std::string>* removed, Refuse refuse)
{
    std::vector<std::string> around;
    const std::string element = elementOfDocument(document, around);
    std::string error;
    boost::shared_ptr<ISerializable> payload = XmlPayload::create(element, error);
    // `refuse` has to throw: if it returned, the null payload would be handed on as though the
    // message had none.
    if (!payload)
        refuse(xmlRefusalWithFix(element, error));
    // Reported after the payload was accepted, so a refused document leaves no line in `removed`.
    // For x.xml with two parts A and B taken off, the line is "took off x.xml: A, B".
    if (removed != nullptr && !around.empty()) {
        std::string line = "took off " + name + ":";
        for (std::size_t i = 0; i < around.size(); ++i)
            line += (i == 0 ? " " : ", ") + around[i];
        removed->push_back(line);
    }
    return payload;
}

}  // namespace

void addPayloadOptions(po::options_description& options, PayloadFlags& flags, bool withLines)
{
    options.add_options()
        ("text", po::value(&flags.text)->value_name("TEXT"), "a text payload")
        ("xml", po::value(&flags.xml)->value_name("ELEMENT"), "an XML payload: exactly one well-formed element")
        ("file", po::value(&flags.file)->value_name("PATH"),
         "a text payload: the whole file, '-' for the whole standard input")
        ("xml-file", po::value(&flags.xmlFile)->value_name("PATH"),
         "an XML payload: the whole file ('-' for standard input), one element; a byte order mark, an XML "
         "declaration, white space and comments around it are taken off");
    if (withLines)
        options.add_options()("stdin", po::bool_switch(), "post one text message per line of standard input");
}

PayloadSource payloadSource(const ParsedArguments& parsed)
{
    const std::pair<const char*, PayloadSource> sources[] = {
        {"text", PayloadSource::Text},       {"xml", PayloadSource::Xml},
        {"file", PayloadSource::TextFile},   {"xml-file", PayloadSource::XmlFile},
    };
    PayloadSource found = PayloadSource::None;
    int given = 0;
    // `found` may be overwritten when several flags are given, which does no harm because `given`
    // above 1 throws below. `--text a --file f` counts 2.
    for (const auto& source : sources) {
        if (parsed.values.count(source.first)) {
            found = source.second;
            ++given;
        }
    }
    // --stdin is registered only when addPayloadOptions was called with `withLines`. The count()
    // test keeps as<bool>() from throwing on an unknown name, and the value test is needed because
    // a switch that was not given still counts through its default.
    if (parsed.values.count("stdin") && parsed.values["stdin"].as<bool>()) {
        found = PayloadSource::Lines;
        ++given;
    }
    if (given > 1)
        throw UsageError("--text, --xml, --file, --xml-file and --stdin exclude each other");
    return found;
}

std::uint64_t knownRequestLimit(const std::string& domain)
{
    std::string value;
    // Any result but Ok, not just a missing key, leads to the default.
    if (DefaultConfigurationManager(domain).getValue("Relaygate/MaxRequestBytes", value) != IKeyStorage::Ok)
        return kDefaultRequestLimit;
    long long limit = 0;
    // A stored 2048 is returned as it is; 512 lies below the minimum of 1024 and gives 0, for
    // unknown.
    if (!parseNumber(value, 1024, static_cast<long long>(kLargestRequestLimit), limit))
        return 0;
    return static_cast<std::uint64_t>(limit);
}

boost::shared_ptr<ISerializable> loadPayload(PayloadSource source, const PayloadFlags& flags, std::uint64_t limit,
                                             std::vector<std::string>* removed)
{
    // With 0 taken literally, readWhole would refuse every file that is not empty.
    if (limit == 0)
        limit = kLargestRequestLimit;
    std::string error;
    switch (source) {
    // A value given on the command line is not measured here, unlike a file; its size matters
    // first in checkRequestSize.
    case PayloadSource::Text: {
        boost::shared_ptr<ISerializable> payload = TextPayload::create(flags.text, error);
        if (!payload)
            throw UsageError("the value for --text is invalid: " + error);
        return payload;
    }
    case PayloadSource::Xml:
        // The two XML sources share xmlPayload and differ in what they throw: a bad flag value is
        // a usage error, bad file content a failed operation.
        return xmlPayload(flags.xml, "the value for --xml", removed, [](const std::string& reason) {
            throw UsageError("the value for --xml is invalid: " + reason);
        });
    case PayloadSource::TextFile: {
        boost::shared_ptr<ISerializable> payload = TextPayload::create(readFile(flags.file, limit), error);
        if (!payload)
            throw CommandFailure("the content of " + escapeControls(flags.file) + " is not text a message can carry: " +
                                 error);
        return payload;
    }
    case PayloadSource::XmlFile: {
        // The name appears in messages only, so it is escaped here, while readFile gets the path
        // as it was given.
        const std::string name = flags.xmlFile == "-" ? "standard input" : escapeControls(flags.xmlFile);
        return xmlPayload(readFile(flags.xmlFile, limit), name, removed, [&name](const std::string& reason) {
            throw CommandFailure("the content of " + name + " is not an XML payload: " + reason);
        });
    }
    case PayloadSource::None:
    case PayloadSource::Lines:
        break;
    }
    // A null payload stands for "no payload" and is not an error. Lines ends up here too, as its
    // messages do not come from a single load.
    return boost::shared_ptr<ISerializable>();
}

std::uint64_t messageBytes(const boost::shared_ptr<ISerializable>& payload, const std::string& headerTexts)
{
    // Measures the serialised form, which is what travels, and not the text as it was typed. 3880
    // serialised bytes and 20 bytes of header texts make 3900.
    return Serializer::getInstance()->serialize(payload).size() + headerTexts.size();
}

std::string requestTooLargeDetail(std::uint64_t messageSize, std::uint64_t limit)
{
    std::string detail = "the message is " + std::to_string(messageSize) + " bytes before its envelope";
    // With an unknown limit the detail stops after the size, since there is no figure to compare
    // it with.
    if (limit != 0)
        detail += "; the service accepts requests of " + limitText(limit);
    return detail;
}

void checkRequestSize(const boost::shared_ptr<ISerializable>& payload, const std::string& headerTexts,
                      std::uint64_t limit)
{
    if (limit == 0)
        return;
    // This is a lower bound, as the envelope is not counted. With a limit of 4096, 4090 payload
    // bytes and 10 header bytes are refused; 4080 and 10 pass here, though the envelope may still
    // take the request over the limit.
    const std::uint64_t size = messageBytes(payload, headerTexts);
    if (size > limit)
        throw CommandFailure("the request would be at least " + std::to_string(size) +
                             " bytes, larger than the service accepts (" + limitText(limit) + ")");
}

}  // namespace tool
}  // namespace relaygate
