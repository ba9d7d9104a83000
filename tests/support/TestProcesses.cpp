/*
 * Finds processes by the marks in their environment, as /proc shows it, and ends them.
 * processesMarked() makes one scan; endProcessesMarked() repeats it, sending signals, until a scan
 * finds nothing or time runs out. Nothing is kept between scans, and a process that vanishes
 * halfway just reads as empty text. The tag functions walk or read the same /proc entries to make
 * marks that survive the reuse of a pid.
 */
#include "TestProcesses.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <unistd.h>

namespace relaygate {
namespace testing {

const char* const kTestRunVariable = "RELAYGATE_TEST_RUN";
const char* const kTestProcessVariable = "RELAYGATE_TEST_PROCESS";

namespace {

std::string readFile(const std::string& path)
{
    // Reads to the end without asking for a size, since /proc files report 0, and keeps NUL bytes.
    // A file that cannot be opened gives "".
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The fields of /proc/<pid>/stat after the command's name, state first;
// empty once the process is gone.
std::vector<std::string> statFields(pid_t pid)
{
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name stands in parentheses and may itself hold spaces or ")", so only the last ")" ends
    // it: "42 (a) b) S 1" gives "S" and "1".
    const std::size_t end = text.rfind(')');
    std::vector<std::string> fields;
    if (end == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(end + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

pid_t parentOf(pid_t pid)
{
    const std::vector<std::string> fields = statFields(pid);
    // Index 0 is the state and index 1 the parent's pid. The 0 for a vanished process ends the
    // callers' walks.
    return fields.size() > 1 ? static_cast<pid_t>(std::atol(fields[1].c_str())) : 0;
}

std::set<pid_t> ancestorsAndSelf()
{
    std::set<pid_t> pids;
    // insert() also stops the walk at a pid seen before, so it cannot go round for ever if pids
    // are reused meanwhile.
    for (pid_t pid = ::getpid(); pid > 1 && pids.insert(pid).second;)
        pid = parentOf(pid);
    return pids;
}

bool hasVariable(pid_t pid, const std::string& entry)
{
    const std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ");
    std::size_t start = 0;
    while (start < environment.size()) {
        std::size_t end = environment.find('\0', start);
        if (end == std::string::npos)
            end = environment.size();
        // Compares the whole entry: "A=1" matches neither "A=10" nor "BA=1".
        if (environment.compare(start, end - start, entry) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string processTag(pid_t pid)
{
    const std::vector<std::string> fields = statFields(pid);
    // Index 19 is the start time, field 22 of the stat line, because the first two fields were cut
    // off.
    return fields.size() > 19 ? std::to_string(pid) + "-" + fields[19] : std::string();
}

std::string ctestRunTag()
{
    for (pid_t pid = ::getppid(); pid > 1; pid = parentOf(pid)) {
        std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
        // The kernel ends the name with a newline, which would defeat the comparison.
        name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
        if (name == "ctest") {
            const std::string tag = processTag(pid);
            return tag.empty() ? std::string() : "ctest-" + tag;
        }
    }
    return std::string();
}

std::vector<pid_t> processesMarked(const std::string& variable, const std::string& value)
{
    std::vector<pid_t> found;
    // Without a value there is no mark to go by, so nothing matches and nothing gets ended.
    if (value.empty())
        return found;
    // Keeps endProcessesMarked() from signalling the caller, or a parent that carries the same
    // mark.
    const std::set<pid_t> mine = ancestorsAndSelf();
    const std::string entry = variable + "=" + value;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* item = ::readdir(proc)) {
        if (!std::all_of(item->d_name, item->d_name + std::char_traits<char>::length(item->d_name),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(item->d_name));
        if (pid > 0 && mine.count(pid) == 0 && hasVariable(pid, entry))
            found.push_back(pid);
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<pid_t> endProcessesMarked(const std::string& variable, const std::string& value,
                                      std::chrono::milliseconds stopLimit)
{
    std::set<pid_t> ended;
    std::set<pid_t> asked;
    // With a limit of 20 s, processes get SIGTERM at first, SIGKILL from 20 s on, and the loop
    // gives up at 80 s. A limit of 0 kills from the first scan.
    const auto killAt = std::chrono::steady_clock::now() + stopLimit;
    const auto giveUpAt = killAt + std::chrono::seconds(60);
    for (;;) {
        const std::vector<pid_t> pids = processesMarked(variable, value);
        if (pids.empty() || std::chrono::steady_clock::now() >= giveUpAt)
            break;
        const bool killing = std::chrono::steady_clock::now() >= killAt;
        for (pid_t pid : pids) {
            // Each pid is reported once, and before its signal, while its command line can still
            // be read.
            if (ended.insert(pid).second) {
                std::string command = readFile("/proc/" + std::to_string(pid) + "/cmdline");
                std::replace(command.begin(), command.end(), '\0', ' ');
                std::cerr << "ending pid " << pid << ", left by the test: " << command << std::endl;
            }
            // SIGKILL is repeated on every scan, SIGTERM is sent once per pid. SIGCONT follows it
            // because a stopped process does not handle SIGTERM until it continues.
            if (killing) {
                ::kill(pid, SIGKILL);
            } else if (asked.insert(pid).second) {
                ::kill(pid, SIGTERM);
                ::kill(pid, SIGCONT);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::vector<pid_t>(ended.begin(), ended.end());
}

std::chrono::milliseconds testStopLimit()
{
    const char* text = std::getenv("RELAYGATE_TEST_STOP_SECONDS");
    // Fractions work: "0.5" is 500 ms. Text that is no number reads as 0, and a negative one is
    // raised to 0, so both mean killing at once.
    const double seconds = text != nullptr && *text != '\0' ? std::atof(text) : 20.0;
    return std::chrono::milliseconds(static_cast<long long>(std::max(seconds, 0.0) * 1000));
}

}  // namespace testing
}  // namespace relaygate
