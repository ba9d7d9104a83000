#ifndef RELAYGATE_TOOL_COMMAND_LINE_H
#define RELAYGATE_TOOL_COMMAND_LINE_H

#include <cstdint>
#include <limits>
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

// The domain used when neither --domain nor $RELAYGATE_DOMAIN names one;
// its store is default.ini.
extern const char* const kDefaultDomain;

// The environment variable that names the domain when --domain is absent.
extern const char* const kDomainVariable;

// What a command's parser found.  `help` is set when --help was given, in
// which case nothing else was checked.
struct ParsedArguments {
    boost::program_options::variables_map values;
    bool help = false;
};

// What a word too many most likely was meant to be, for the error line.
enum class ExtraWordHint { None, Payload };

// Parses `args` (the words after the command name) against `options` and
// the positional arguments.  Program_options' own errors become UsageError;
// a word too many is named, with the payload flags for `Payload`.
ParsedArguments parseArguments(const std::vector<std::string>& args,
                               const boost::program_options::options_description& options,
                               const boost::program_options::positional_options_description& positional,
                               ExtraWordHint extraWordHint = ExtraWordHint::None);

// parseArguments for a command whose positional words are its topics: they
// go to `topic` (the value of a hidden option "topic"), at most `maxTopics`
// of them (-1: any number).
ParsedArguments parseTopicArguments(const std::vector<std::string>& args,
                                    const boost::program_options::options_description& options,
                                    boost::program_options::value_semantic* topic, int maxTopics,
                                    ExtraWordHint extraWordHint = ExtraWordHint::None);

// The command's usage text and its options on stdout, for --help.
void printHelp(const char* usage, const boost::program_options::options_description& options);

// The one strict number parser of the tool: the whole text must be a
// decimal number within [minimum, maximum], so "-1", "5x", " 5" and "" are
// refused rather than wrapped or truncated.  False leaves `value` alone.
bool parseNumber(const std::string& text, long long minimum, long long maximum, long long& value);

// parseNumber for a flag's value; a refusal is a UsageError naming `flag`.
long long parseFlagNumber(const std::string& flag, const std::string& text, long long minimum, long long maximum);

// Adds --domain D to `options`; its default is $RELAYGATE_DOMAIN when set,
// else kDefaultDomain.
void addDomainOption(boost::program_options::options_description& options, std::string& domain);

// The domain after checking that the configuration store accepts it; the
// error names RELAYGATE_DOMAIN when the value came from there.
std::string checkedDomain(const ParsedArguments& parsed, const std::string& domain);

}  // namespace tool
}  // namespace relaygate

#endif
