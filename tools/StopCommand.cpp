#include "StopCommand.h"

#include <iostream>

#include <ombrix/OmbrixStarter.h>

#include "CommandLine.h"
#include "ExitStatus.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate stop [options]\n"
    "\n"
    "Stops the domain's service host (the holder of its lock) and waits until\n"
    "the lock is free.  Exit status 0 when no service host runs afterwards.\n";

}  // namespace

int runStopCommand(const std::vector<std::string>& args)
{
    std::string domain, timeout;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("timeout", po::value(&timeout)->value_name("SECONDS"), "wait up to SECONDS for it to stop (default 10)")
        ("domain", po::value(&domain)->value_name("D")->default_value(kDefaultDomain), "the domain");
    ParsedArguments parsed = parseArguments(args, options, po::positional_options_description());
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    unsigned long seconds = 10;
    if (parsed.values.count("timeout"))
        seconds = parseUnsigned("--timeout", timeout, 1, 3600);
    checkedDomain(domain);

    OmbrixStarter starter(domain);
    if (!starter.pluginsLoaded()) {
        std::cout << "relaygate: no service host runs for domain " << domain << std::endl;
        return ExitOk;
    }
    if (!starter.stop(static_cast<unsigned int>(seconds))) {
        std::cerr << "relaygate: the service host of domain " << domain << " did not stop within " << seconds
                  << " seconds" << std::endl;
        return ExitFailure;
    }
    std::cout << "relaygate: stopped the service host of domain " << domain << std::endl;
    return ExitOk;
}

}  // namespace tool
}  // namespace relaygate
