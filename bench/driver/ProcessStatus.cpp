/*
 * Reads memory, load, limit and CPU time figures, mostly by scanning text files under /proc.
 * Failure is told by the return value, -1 or an empty string, so a process that has gone away
 * causes no exception. Only raiseOpenFileLimit changes anything, and only for this process.
 */
#include "ProcessStatus.h"

#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <time.h>

namespace relaygate {
namespace bench {

namespace {

// A "<field>: <n> kB" line of a /proc file, in MiB.
double kilobyteFieldMiB(const std::string& path, const std::string& field)
{
    std::ifstream in(path);
    std::string line;
    // The colon makes the match exact: "Pss:" does not match a line that starts with "Pss_Anon:".
    const std::string key = field + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        // Extraction skips the padding and stops before the unit, so "VmRSS:   2048 kB" gives 2048
        // / 1024 = 2 MiB.
        std::istringstream value(line.substr(key.size()));
        double kilobytes = -1;
        value >> kilobytes;
        return kilobytes < 0 ? -1 : kilobytes / 1024.0;
    }
    return -1;
}

}  // namespace

double statusMiB(pid_t pid, const std::string& field)
{
    return kilobyteFieldMiB("/proc/" + std::to_string(pid) + "/status", field);
}

double smapsRollupMiB(pid_t pid, const std::string& field)
{
    return kilobyteFieldMiB("/proc/" + std::to_string(pid) + "/smaps_rollup", field);
}

double availableMemoryMiB()
{
    return kilobyteFieldMiB("/proc/meminfo", "MemAvailable");
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen))
        return std::string();
    return one + " " + five + " " + fifteen;
}

std::string openFileLimit(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    const std::string key = "Max open files";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        // The name itself contains blanks, so it is cut off by length. The first word after it is
        // the soft limit, the next the hard one.
        std::istringstream values(line.substr(key.size()));
        std::string soft;
        values >> soft;
        return soft;
    }
    return std::string();
}

std::int64_t cpuTimeNs(pid_t pid)
{
    clockid_t clock;
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
        return -1;
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 500000000 ns give
    // 2500000000.
    return static_cast<std::int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

void raiseOpenFileLimit()
{
    rlimit limit{};
    // Raising the soft limit as far as the hard one needs no privilege. A failure is ignored and
    // the old limit stays.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace bench
}  // namespace relaygate
