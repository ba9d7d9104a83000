/*
 * Takes a stop request from the command line to an exit status: it notes which pid the lock file
 * names and whether anything was receiving, asks the starter to stop the host, then polls until
 * the host is gone, another pid holds the lock or the deadline passes. Pid and receivers are read
 * before the stop, since a later answer could come from a new host. A pid that differs from the
 * first one marks a successor, which makes the command fail just as a host that stays does.
 */
#include "StopCommand.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <ombrix/OmbrixStarter.h>
#include <ombrix/ServiceHostLock.h>

#include "CommandLine.h"
#include "ExitStatus.h"
#include "ProcessName.h"
#include "StatusQuery.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate stop [options]\n"
    "\n"
    "Stops the domain's service host (the holder of its lock) and waits until\n"
    "the lock is free.  A program that is receiving from it (a running\n"
    "`relaygate listen`, say) starts a new host within seconds, so when the host\n"
    "had held polls, stop watches until --timeout for a new one and says which\n"
    "process started it.  Exit status 0 when no service host runs afterwards.\n";

const std::chrono::milliseconds kPollInterval(50);

// The pid that the domain's lock file names; 0 when there is none yet.
long long lockHolderPid(const std::string& domain)
{
    std::ifstream file(ServiceHostLock(domain).path());
    std::string text;
    long long pid = 0;
    // An unreadable file, an empty one or a first line that is no pid all end as 0, which the
    // callers take as "not known".
    if (!std::getline(file, text) || !parseNumber(text, 1, 4194304, pid))
        return 0;
    return pid;
}

// Says which process started the host that now holds the lock, as far as
// its /status tells.
std::string restartedBy(const std::string& domain)
{
    StatusReport report;
    std::string error;
    // The order of the tests matters: startedBy is dereferenced once it is known to be set, and 0
    // in it means the service does not know.
    if (queryStatus(domain, report, error) != StatusOutcome::Up || !report.startedBy || *report.startedBy <= 0)
        return "a client of the domain";
    return "process " + describeProcess(*report.startedBy);
}

}  // namespace

int runStopCommand(const std::vector<std::string>& args)
{
    std::string domain, timeout;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("timeout", po::value(&timeout)->value_name("SECONDS"), "wait up to SECONDS for it to stop (default 10)");
    addDomainOption(options, domain);
    ParsedArguments parsed = parseArguments(args, options, po::positional_options_description());
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    long long seconds = 10;
    if (parsed.values.count("timeout"))
        seconds = parseFlagNumber("--timeout", timeout, 1, 3600);
    domain = checkedDomain(parsed, domain);
    // One deadline, fixed before the status query and the stop, serves both loops below, so they
    // share the timeout instead of each getting all of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    OmbrixStarter starter(domain);
    // A false answer is read here as no host running, which is already the state asked for, so it
    // counts as success.
    if (!starter.pluginsLoaded()) {
        std::cout << "relaygate: no service host runs for domain " << domain << std::endl;
        return ExitOk;
    }
    const long long stoppedPid = lockHolderPid(domain);
    // A held poll is a receiving program: its library starts a new host
    // once two polls in a row have failed, which may take the library's
    // backoff pause (BackoffPauseMillis).
    StatusReport before;
    std::string error;
    bool receivers = false;
    if (queryStatus(domain, before, error) == StatusOutcome::Up) {
        if (before.heldPolls)
            receivers = *before.heldPolls > 0;
        else
            for (const TopicCount& topic : before.topics)
                receivers = receivers || topic.subscribers > 0;
    }

    // The starter signals the holder and waits a moment; a host that takes
    // longer is waited for here, where a successor can be told apart.
    bool stopped = starter.stop(stoppedPid > 0 ? 1 : static_cast<unsigned int>(seconds));
    long long successor = 0;
    // Entered when stop() came back false and the old pid is known; without that pid a successor
    // could not be told from the old host. The check for a stopped host comes before the deadline
    // check, so one that ends at the last moment still counts.
    while (!stopped && stoppedPid > 0) {
        if (!starter.pluginsLoaded()) {
            stopped = true;
            break;
        }
        const long long holder = lockHolderPid(domain);
        if (holder > 0 && holder != stoppedPid) {
            successor = holder;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kPollInterval);
    }

    // With receivers a stop that worked still watches until the deadline, and a new host turns the
    // result back into a failure. Without receivers this is skipped and the command returns at
    // once.
    while (stopped && receivers && stoppedPid > 0 && std::chrono::steady_clock::now() < deadline) {
        const long long holder = lockHolderPid(domain);
        if (holder > 0 && holder != stoppedPid && starter.pluginsLoaded()) {
            successor = holder;
            stopped = false;
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }

    if (stopped) {
        std::cout << "relaygate: stopped the service host of domain " << domain << std::endl;
        return ExitOk;
    }
    // Set by either loop; 0 here means that the old host outlasted the wait.
    if (successor != 0) {
        std::cerr << "relaygate: the service host of domain " << domain << " (pid " << stoppedPid
                  << ") stopped, but " << restartedBy(domain) << " started a new one at once (pid " << successor
                  << "); stop the programs that use the domain first" << std::endl;
        return ExitFailure;
    }
    std::cerr << "relaygate: the service host of domain " << domain << " did not stop within " << seconds
              << " seconds" << std::endl;
    return ExitFailure;
}

}  // namespace tool
}  // namespace relaygate
