#include "StatusCommand.h"

#include <iostream>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/OmbrixStarter.h>
#include <ombrix/RuntimeDirectory.h>

#include "CommandLine.h"
#include "ExitStatus.h"
#include "MessageFormat.h"
#include "StatusFetcher.h"
#include "StatusReport.h"
#include "TextEscape.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate status [options]\n"
    "\n"
    "Shows whether the domain's service host is up and, when it is, its port,\n"
    "sessions, topics with their subscriber counts and message counters.\n"
    "Exit status 0 when it is up, 1 when it is down or answers nonsense.\n";

const unsigned short kDefaultPort = 16996;

// The port the domain's clients would use: the store's value, or the
// default the store is created with.
bool configuredPort(const std::string& domain, unsigned short& port, std::string& error)
{
    DefaultConfigurationManager store(domain);
    std::string value;
    if (store.getValue("Relaygate/ListeningPort", value) != IKeyStorage::Ok) {
        port = kDefaultPort;
        return true;
    }
    try {
        port = static_cast<unsigned short>(parseUnsigned("Relaygate/ListeningPort", value, 1, 65535));
    } catch (const UsageError&) {
        error = "the configured Relaygate/ListeningPort '" + escapeControls(value) + "' is not a port";
        return false;
    }
    return true;
}

}  // namespace

int runStatusCommand(const std::vector<std::string>& args)
{
    std::string domain;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("json", po::bool_switch(), "print one JSON object")
        ("domain", po::value(&domain)->value_name("D")->default_value(kDefaultDomain), "the domain");
    ParsedArguments parsed = parseArguments(args, options, po::positional_options_description());
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    StatusReport report;
    report.domain = checkedDomain(domain);
    std::string error;
    if (!configuredPort(report.domain, report.port, error)) {
        std::cerr << "relaygate: " << error << std::endl;
        return ExitFailure;
    }

    if (!OmbrixStarter(report.domain).pluginsLoaded()) {
        report.reason = "no service host holds the domain's lock";
    } else {
        StatusAnswer answer = fetchStatus(report.port, std::chrono::seconds(5));
        if (!answer.answered && answer.replied) {
            std::cerr << "relaygate: the service on port " << report.port << " answered /status with "
                      << "something that is not a valid HTTP reply: " << answer.error << std::endl;
            return ExitFailure;
        } else if (!answer.answered) {
            report.reason = "nothing answers on port " + std::to_string(report.port) + ": " + answer.error;
        } else if (answer.httpStatus != 200) {
            std::cerr << "relaygate: the service on port " << report.port << " answered /status with HTTP status "
                      << answer.httpStatus << std::endl;
            return ExitFailure;
        } else if (!readStatusJson(answer.body, report, error)) {
            std::cerr << "relaygate: the service on port " << report.port
                      << " answered /status with unexpected content: " << error << std::endl;
            return ExitFailure;
        } else if (ombrix::domainFileStem(report.servedDomain) != ombrix::domainFileStem(report.domain)) {
            // Two domains configured with one port: the lock is this
            // domain's, the answer another's.
            std::cerr << "relaygate: the service on port " << report.port << " serves domain '"
                      << escapeControls(report.servedDomain) << "', not '" << report.domain
                      << "'; check Relaygate/ListeningPort" << std::endl;
            return ExitFailure;
        } else {
            report.up = true;
        }
    }

    if (parsed.values["json"].as<bool>())
        std::cout << jsonLine(statusJson(report)) << std::endl;
    else
        std::cout << statusTable(report) << std::flush;
    return report.up ? ExitOk : ExitFailure;
}

}  // namespace tool
}  // namespace relaygate
