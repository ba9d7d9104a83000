// relaygate: post and listen to topics of a Relaygate domain, and look
// after the domain's service host, from a shell.

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <relaygate/Relaygate.h>

#include "CommandLine.h"
#include "ExitStatus.h"
#include "ListenCommand.h"
#include "PayloadOptions.h"
#include "PostCommand.h"
#include "ReplyCommand.h"
#include "RequestCommand.h"
#include "StatusCommand.h"
#include "StopCommand.h"
#include "TextEscape.h"

namespace {

using relaygate::tool::ExitOk;
using relaygate::tool::ExitUsage;

const char* const kUsage =
    "Usage: relaygate [--domain D] COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  post TOPIC       post a message to a topic\n"
    "  listen TOPIC...  print the messages posted to topics\n"
    "  request TOPIC    post a message and print the first answer to it\n"
    "  reply TOPIC      answer every request posted to a topic\n"
    "  status           show the domain's service host\n"
    "  stop             stop the domain's service host\n"
    "  help [COMMAND]   show this help, or a command's\n"
    "\n"
    "Options:\n"
    "  --domain D       the domain, before or after the command (else\n"
    "                   $RELAYGATE_DOMAIN, else 'default')\n"
    "  -h, --help       show this help ('relaygate COMMAND --help' for a command)\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 a mistake on the command line,\n"
    "3 a --timeout passed first, 4 no subscriber of the request's topic;\n"
    "128 + N after signal N (listen, request, reply).\n";

// `run` gets the arguments without the command's name and returns the exit status of the process.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

// The help text is not built from this table, so a new command needs a row here and a line in
// kUsage.
const Command kCommands[] = {
    {"post", relaygate::tool::runPostCommand},
    {"listen", relaygate::tool::runListenCommand},
    {"request", relaygate::tool::runRequestCommand},
    {"reply", relaygate::tool::runReplyCommand},
    {"status", relaygate::tool::runStatusCommand},
    {"stop", relaygate::tool::runStopCommand},
};

// What users of other messaging tools type, and the command meant.
const std::pair<const char*, const char*> kOtherNames[] = {
    {"pub", "post"}, {"publish", "post"}, {"send", "post"},      {"sub", "listen"},
    {"subscribe", "listen"}, {"req", "request"}, {"respond", "reply"}, {"info", "status"},
};

// Builds the message and runs nothing: a name from another tool is suggested, not accepted. That
// branch prints the name as it is, since it equals an entry of the table; another name may hold
// control characters and is escaped.
std::string unknownCommand(const std::string& name)
{
    for (const auto& other : kOtherNames)
        if (name == other.first)
            return "unknown command '" + name + "'; did you mean '" + other.second + "'?";
    return "unknown command '" + relaygate::tool::escapeControls(name) + "'";
}

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid for the whole run; nullptr means no such command.
const Command* findCommand(const std::string& name)
{
    for (const Command& command : kCommands)
        if (name == command.name)
            return &command;
    return nullptr;
}

// The command's name goes into both the prefix and the hint: "post" gives "relaygate post: ...
// (see 'relaygate post --help')", an empty name just "relaygate". The status is returned for the
// caller to pass on.
int usageError(const std::string& command, const std::string& message)
{
    std::string name = command.empty() ? "relaygate" : "relaygate " + command;
    std::cerr << name << ": " << message << " (see '" << name << " --help')" << std::endl;
    return ExitUsage;
}

// Turns what a command throws into an exit status: a mistake on the command line gives ExitUsage,
// other failures ExitFailure. The std::exception handler must stay last, because it would also
// take the types derived from it.
int runCommand(const Command& command, const std::vector<std::string>& args)
{
    try {
        return command.run(args);
    } catch (const relaygate::tool::UsageError& error) {
        return usageError(command.name, error.what());
    } catch (const relaygate::tool::CommandFailure& error) {
        std::cerr << "relaygate: " << command.name << " failed: " << error.what() << std::endl;
        return relaygate::tool::ExitFailure;
    } catch (const std::exception& error) {
        std::cerr << "relaygate " << command.name << ": " << error.what() << std::endl;
        return relaygate::tool::ExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // A closed output pipe must end `listen` through its exit path, which
    // removes its subscriptions, not through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);
    // --domain before the command goes to the command, as if given after it.
    std::vector<std::string> domainArgs;
    // Takes off each leading --domain in either spelling and keeps their order: "--domain a
    // --domain=b post t" leaves "post t" in args and three entries in domainArgs.
    while (!args.empty()) {
        const std::string& first = args.front();
        if (first == "--domain" && args.size() >= 2) {
            // `first` refers into args, so the arguments are copied out before the erase, and
            // `first` is not used after it.
            domainArgs.insert(domainArgs.end(), args.begin(), args.begin() + 2);
            args.erase(args.begin(), args.begin() + 2);
        } else if (first.rfind("--domain=", 0) == 0) {
            domainArgs.push_back(first);
            args.erase(args.begin());
        } else {
            break;
        }
    }
    // The loop leaves "--domain" at the front just when nothing follows it, so its value is
    // missing.
    if (!args.empty() && args.front() == "--domain")
        return usageError("", "the option '--domain' needs a value");
    if (args.empty())
        return usageError("", "a command is required");
    // A copy, unlike the reference in the loop, and from here on the word that picks the command.
    const std::string first = args.front();
    if (first == "--help" || first == "-h" || (first == "help" && args.size() == 1)) {
        std::cout << kUsage;
        return ExitOk;
    }
    // "help" has no row in kCommands, so without this case "help help" would be refused as an
    // unknown command.
    if (first == "help" && args.size() == 2 && args[1] == "help") {
        std::cout << kUsage;
        return ExitOk;
    }
    if (first == "help") {
        // args[1] exists here, because "help" alone was answered above.
        const Command* command = findCommand(args[1]);
        // An unknown name is reported before a surplus argument: "help foo bar" complains about
        // foo, "help post bar" about the count.
        if (command == nullptr || args.size() > 2)
            return usageError("", command == nullptr ? unknownCommand(args[1]) : "help takes one COMMAND");
        // The command prints its own help, as for "relaygate COMMAND --help"; a --domain given in
        // front is not passed along.
        return runCommand(*command, {"--help"});
    }
    if (first == "--version") {
        std::cout << "relaygate " << RELAYGATE_TOOL_VERSION << " (librelaygate " << Relaygate::version() << ")"
                  << std::endl;
        return ExitOk;
    }
    const Command* command = findCommand(first);
    if (command == nullptr)
        return usageError("", unknownCommand(first));
    // "relaygate --domain a post t" runs post with "--domain", "a", "t", so commands need to parse
    // the domain in one place only.
    std::vector<std::string> rest = domainArgs;
    rest.insert(rest.end(), args.begin() + 1, args.end());
    return runCommand(*command, rest);
}
