#ifndef RELAYGATE_TOOL_COMMAND_LINE_H
#define RELAYGATE_TOOL_COMMAND_LINE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace relaygate {
namespace tool {

// A mistake on the command line: main prints it as one line and exits 2.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// The domain used when --domain is not given; its store is default.ini.
extern const char* const kDefaultDomain;

// What a command's parser found.  `help` is set when --help was given, in
// which case nothing else was checked.
struct ParsedArguments {
    boost::program_options::variables_map values;
    bool help = false;
};

// Parses `args` (the words after the command name) against `options` and
// the positional arguments.  Program_options' own errors become UsageError.
ParsedArguments parseArguments(const std::vector<std::string>& args,
                               const boost::program_options::options_description& options,
                               const boost::program_options::positional_options_description& positional);

// The command's usage text and its options on stdout, for --help.
void printHelp(const char* usage, const boost::program_options::options_description& options);

// Strict conversions of flag values: the whole text must be a number in
// range, so "-1", "5x" and "" are refused rather than wrapped or truncated.
unsigned long parseUnsigned(const std::string& flag, const std::string& text,
                            unsigned long minimum, unsigned long maximum);
std::int32_t parseInt32(const std::string& flag, const std::string& text);

// The domain after checking that the configuration store accepts it.
std::string checkedDomain(const std::string& domain);

}  // namespace tool
}  // namespace relaygate

#endif
