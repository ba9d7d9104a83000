/*
 * Turns the words after a command's name into checked values and reports mistakes in them as
 * UsageError. A command describes its options, with addDomainOption for the domain, and hands them
 * to parseArguments, or to parseTopicArguments, which wraps it for positional topics. The
 * variables bound to options are filled by po::notify at the end of a parse without --help, so
 * they hold nothing useful before that. checkedDomain comes last and needs the same parse result,
 * because it tells from it where a bad domain came from.
 */
#include "CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <ombrix/DefaultConfigurationManager.h>

#include "TextEscape.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

const char* const kDefaultDomain = "default";
const char* const kDomainVariable = "RELAYGATE_DOMAIN";

namespace {

// The first word past those that `positional` takes, for the error line.
std::string extraWord(const std::vector<std::string>& args, const po::options_description& options,
                      const po::positional_options_description& positional)
{
    // The parser's exception does not say which word was too many, so the words are parsed again
    // without a positional limit and with unknown flags let through. With one position allowed, "a
    // b c" gives plain = {a, b, c}, and index 1, "b", is returned. Values of known options are not
    // collected.
    try {
        const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
        po::parsed_options found = po::command_line_parser(args).options(options).style(style).allow_unregistered().run();
        std::vector<std::string> words = po::collect_unrecognized(found.options, po::include_positional);
        std::vector<std::string> plain;
        for (const std::string& word : words)
            if (word.empty() || word[0] != '-')
                plain.push_back(word);
        if (plain.size() > positional.max_total_count())
            return plain[positional.max_total_count()];
    } catch (const po::error&) {
    }
    // Reached when the second parse fails as well or finds no surplus; the error line then quotes
    // an empty word.
    return std::string();
}

}  // namespace

ParsedArguments parseArguments(const std::vector<std::string>& args,
                               const po::options_description& options,
                               const po::positional_options_description& positional,
                               ExtraWordHint extraWordHint)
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
        // Must come before po::notify, which enforces required options and writes the bound
        // variables: --help has to work when a required option is missing.
        if (parsed.values.count("help")) {
            parsed.help = true;
            return parsed;
        }
        po::notify(parsed.values);
    } catch (const po::too_many_positional_options_error&) {
        // This handler stands before the one for po::error, its base class, which would otherwise
        // catch the exception and lose both the word and the hint.
        const std::string extra = extraWord(args, options, positional);
        std::string message = "unexpected word '" + escapeControls(extra) + "'";
        // Looks for both spellings, "--text x" and "--text=x". The "=" is part of the prefix, so
        // "--file" does not match a longer flag that merely begins the same way.
        const bool payloadGiven = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
            for (const char* flag : {"--text", "--xml", "--file", "--xml-file", "--stdin"})
                if (arg == flag || arg.rfind(std::string(flag) + "=", 0) == 0)
                    return true;
            return false;
        });
        if (extraWordHint == ExtraWordHint::Payload && !payloadGiven)
            message += ": the payload is given with --text (or --xml, --file, --xml-file), as in --text '" +
                       escapeControls(extra) + "'";
        throw UsageError(message);
    } catch (const po::error& error) {
        throw UsageError(error.what());
    }
    return parsed;
}

ParsedArguments parseTopicArguments(const std::vector<std::string>& args, const po::options_description& options,
                                    po::value_semantic* topic, int maxTopics, ExtraWordHint extraWordHint)
{
    // The topic option goes into a separate description merged only into `all`, so `options`,
    // which a caller can also give to printHelp, stays free of it.
    po::options_description hidden;
    hidden.add_options()("topic", topic, "");
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description positional;
    positional.add("topic", maxTopics);
    return parseArguments(args, all, positional, extraWordHint);
}

void printHelp(const char* usage, const po::options_description& options)
{
    std::ostringstream text;
    text << usage << "\n" << options;
    // "-h, --help" rather than program_options' "-h [ --help ]", padded to
    // keep the descriptions in their column.
    std::string out = text.str();
    for (std::size_t at = out.find(" [ --"); at != std::string::npos; at = out.find(" [ --", at)) {
        const std::size_t close = out.find(" ]", at);
        if (close == std::string::npos || out.find('\n', at) < close)
            break;
        // The later position is replaced first, since changing the text at `at` would shift
        // `close`. One replacement adds a character and the other removes one, so "-h [ --help ]"
        // and "-h, --help" plus three blanks are both 13 wide.
        out.replace(close, 2, "   ");
        out.replace(at, 3, ", ");
    }
    if (out.empty() || out.back() != '\n')
        out += '\n';
    std::cout << out << std::flush;
}

bool parseNumber(const std::string& text, long long minimum, long long maximum, long long& value)
{
    // With a minimum of 0 or more, a leading '-' is refused outright; that includes "-0", which
    // would otherwise parse to 0 and pass the range check.
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a leading '-' only; a '+' or a blank is refused here
    // as well, since they are not part of a plain number.
    if (first == last || (*first == '-' && minimum >= 0))
        return false;
    long long parsed = 0;
    // Overflow is reported in result.ec, and trailing text such as the "x" of "5x" leaves
    // result.ptr short of `last`. `value` is assigned only after these checks.
    auto result = std::from_chars(first, last, parsed);
    if (result.ec != std::errc() || result.ptr != last || parsed < minimum || parsed > maximum)
        return false;
    value = parsed;
    return true;
}

long long parseFlagNumber(const std::string& flag, const std::string& text, long long minimum, long long maximum)
{
    long long value = 0;
    if (!parseNumber(text, minimum, maximum, value))
        throw UsageError("the value '" + text + "' for " + flag + " is invalid: expected a whole number from " +
                         std::to_string(minimum) + " to " + std::to_string(maximum));
    return value;
}

void addDomainOption(po::options_description& options, std::string& domain)
{
    // The environment's value is installed as the option's default, so --domain overrides it and
    // defaulted() later reveals which was used. `domain` is written by po::notify, so it must
    // outlive the parse.
    const char* fromEnvironment = std::getenv(kDomainVariable);
    const std::string fallback = fromEnvironment != nullptr ? fromEnvironment : kDefaultDomain;
    options.add_options()("domain", po::value(&domain)->value_name("D")->default_value(fallback),
                          "the domain (else $RELAYGATE_DOMAIN, else 'default')");
}

std::string checkedDomain(const ParsedArguments& parsed, const std::string& domain)
{
    if (!DefaultConfigurationManager::isPlainDomainName(domain)) {
        // A defaulted value came from the environment exactly when the variable is set; otherwise
        // it is kDefaultDomain.
        const bool fromEnvironment = parsed.values.count("domain") && parsed.values["domain"].defaulted() &&
                                     std::getenv(kDomainVariable) != nullptr;
        throw UsageError("the value '" + domain + "' " + (fromEnvironment ? "of $RELAYGATE_DOMAIN" : "for --domain") +
                         " is invalid: a domain is letters, digits, '.', '_' and '-', not starting with '.'");
    }
    return domain;
}

}  // namespace tool
}  // namespace relaygate
