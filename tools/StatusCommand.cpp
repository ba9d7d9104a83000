/*
 * Queries the domain's service host once and prints the report as a table or one JSON object. A
 * host that is down is still a report and goes to standard output; a broken query yields an error
 * line on stderr instead. Both end with the failure status.
 */
#include "StatusCommand.h"

#include <iostream>

#include "CommandLine.h"
#include "ExitStatus.h"
#include "MessageFormat.h"
#include "StatusQuery.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate status [options]\n"
    "\n"
    "Shows whether the domain's service host is up and, when it is, its port,\n"
    "process, version, uptime, connections, what its process uses, a summary of\n"
    "its sessions, message counters, federation, its topics with their\n"
    "subscriber counts and its busiest topics with their traffic since start.\n"
    "Exit status 0 when it is up, 1 when it is down or answers nonsense.\n";

}  // namespace

int runStatusCommand(const std::vector<std::string>& args)
{
    std::string domain;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("json", po::bool_switch(), "print one JSON object")
        ("sessions", po::bool_switch(), "add a table of the sessions");
    addDomainOption(options, domain);
    ParsedArguments parsed = parseArguments(args, options, po::positional_options_description());
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    StatusReport report;
    std::string error;
    // Of the outcomes, Broken alone skips the report; error then holds the line to print.
    if (queryStatus(checkedDomain(parsed, domain), report, error) == StatusOutcome::Broken) {
        std::cerr << "relaygate: " << error << std::endl;
        return ExitFailure;
    }
    if (parsed.values["json"].as<bool>())
        std::cout << jsonLine(statusJson(report)) << std::endl;
    else
        std::cout << statusTable(report, parsed.values["sessions"].as<bool>()) << std::flush;
    // A script reading the JSON must look at the status or the report itself: output alone does
    // not mean that the host is up.
    return report.up ? ExitOk : ExitFailure;
}

}  // namespace tool
}  // namespace relaygate
