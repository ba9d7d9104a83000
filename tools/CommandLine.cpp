#include "CommandLine.h"

#include <charconv>
#include <iostream>
#include <limits>
#include <sstream>

#include <ombrix/DefaultConfigurationManager.h>

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

const char* const kDefaultDomain = "default";

ParsedArguments parseArguments(const std::vector<std::string>& args,
                               const po::options_description& options,
                               const po::positional_options_description& positional)
{
    ParsedArguments parsed;
    try {
        // No abbreviations: a mistyped "--tex" must not pass for "--text".
        const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
        po::store(po::command_line_parser(args)
                      .options(options)
                      .positional(positional)
                      .style(style)
                      .run(),
                  parsed.values);
        if (parsed.values.count("help")) {
            parsed.help = true;
            return parsed;
        }
        po::notify(parsed.values);
    } catch (const po::error& error) {
        throw UsageError(error.what());
    }
    return parsed;
}

void printHelp(const char* usage, const po::options_description& options)
{
    std::ostringstream text;
    text << usage << "\n" << options;
    std::string out = text.str();
    if (out.empty() || out.back() != '\n')
        out += '\n';
    std::cout << out << std::flush;
}

namespace {

template <class Number>
bool parseWhole(const std::string& text, Number& value)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first == last)
        return false;
    auto result = std::from_chars(first, last, value);
    return result.ec == std::errc() && result.ptr == last;
}

}  // namespace

unsigned long parseUnsigned(const std::string& flag, const std::string& text,
                            unsigned long minimum, unsigned long maximum)
{
    unsigned long value = 0;
    if (!parseWhole(text, value) || value < minimum || value > maximum)
        throw UsageError("the value '" + text + "' for " + flag + " is invalid: expected a whole number from " +
                         std::to_string(minimum) + " to " + std::to_string(maximum));
    return value;
}

std::int32_t parseInt32(const std::string& flag, const std::string& text)
{
    std::int32_t value = 0;
    if (!parseWhole(text, value))
        throw UsageError("the value '" + text + "' for " + flag + " is invalid: expected a whole number from " +
                         std::to_string(std::numeric_limits<std::int32_t>::min()) + " to " +
                         std::to_string(std::numeric_limits<std::int32_t>::max()));
    return value;
}

std::string checkedDomain(const std::string& domain)
{
    if (!DefaultConfigurationManager::isPlainDomainName(domain))
        throw UsageError("the value '" + domain + "' for --domain is invalid: a domain is letters, digits, "
                         "'.', '_' and '-', not starting with '.'");
    return domain;
}

}  // namespace tool
}  // namespace relaygate
