#include "ProcessFigures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace relaygate {
namespace service {

namespace {

// When the process began, from the ticks after boot the kernel keeps for it
// and the boot's own time.
double startTimeOfThisProcess()
{
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    // The command name, in parentheses, may hold blanks and parentheses:
    // the fields after it start after the last ')'.
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    // The state is field 3; the start time, in ticks, is field 22.
    unsigned long long startTicks = 0;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22)
            startTicks = std::strtoull(field.c_str(), nullptr, 10);
    }
    std::ifstream system("/proc/stat");
    unsigned long long bootTime = 0;
    for (std::string key; system >> key;) {
        if (key == "btime") {
            system >> bootTime;
            break;
        }
        system.ignore(1 << 20, '\n');
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (bootTime == 0 || startTicks == 0 || ticksPerSecond <= 0)
        return 0;
    return static_cast<double>(bootTime) + static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
}

std::uint64_t openDescriptorsOfThisProcess()
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    // The listing holds the descriptor it was read through.
    return count > 0 ? count - 1 : 0;
}

}  // namespace

ProcessFigures readProcessFigures()
{
    ProcessFigures figures;
    const long pageBytes = ::sysconf(_SC_PAGESIZE);
    std::ifstream statm("/proc/self/statm");
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    if (pageBytes > 0 && statm >> sizePages >> residentPages) {
        figures.virtualBytes = sizePages * static_cast<unsigned long long>(pageBytes);
        figures.residentBytes = residentPages * static_cast<unsigned long long>(pageBytes);
    }
    figures.openDescriptors = openDescriptorsOfThisProcess();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures.maxDescriptors = limit.rlim_cur == RLIM_INFINITY ? 0 : limit.rlim_cur;
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    // It does not change: read once.
    static const double startTime = startTimeOfThisProcess();
    figures.startTime = startTime;
    return figures;
}

}  // namespace service
}  // namespace relaygate
