// relaygate: post and listen to topics of a Relaygate domain, and look
// after the domain's service host, from a shell.

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ExitStatus.h"
#include "ListenCommand.h"
#include "PostCommand.h"
#include "StatusCommand.h"
#include "StopCommand.h"

namespace {

using relaygate::tool::ExitOk;
using relaygate::tool::ExitUsage;

const char* const kUsage =
    "Usage: relaygate COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  post TOPIC      post a message to a topic\n"
    "  listen TOPIC... print the messages posted to topics\n"
    "  status          show the domain's service host\n"
    "  stop            stop the domain's service host\n"
    "\n"
    "Options:\n"
    "  -h [ --help ]   show this help ('relaygate COMMAND --help' for a command)\n"
    "  --version       show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 a mistake on the command line,\n"
    "3 listen's --timeout passed before --count messages.\n";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

const Command kCommands[] = {
    {"post", relaygate::tool::runPostCommand},
    {"listen", relaygate::tool::runListenCommand},
    {"status", relaygate::tool::runStatusCommand},
    {"stop", relaygate::tool::runStopCommand},
};

int usageError(const std::string& command, const std::string& message)
{
    std::string name = command.empty() ? "relaygate" : "relaygate " + command;
    std::cerr << name << ": " << message << " (see '" << name << " --help')" << std::endl;
    return ExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    // A closed output pipe must end `listen` through its exit path, which
    // removes its subscriptions, not through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usageError("", "a command is required");
    const std::string first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        std::cout << kUsage;
        return ExitOk;
    }
    if (first == "--version") {
        std::cout << "relaygate " << RELAYGATE_TOOL_VERSION << std::endl;
        return ExitOk;
    }
    for (const Command& command : kCommands) {
        if (first != command.name)
            continue;
        try {
            return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
        } catch (const relaygate::tool::UsageError& error) {
            return usageError(first, error.what());
        } catch (const std::exception& error) {
            std::cerr << "relaygate " << first << ": " << error.what() << std::endl;
            return relaygate::tool::ExitFailure;
        }
    }
    return usageError("", "unknown command '" + first + "'");
}
