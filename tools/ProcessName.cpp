#include "ProcessName.h"

#include <fstream>

#include "TextEscape.h"

namespace relaygate {
namespace tool {

namespace {

// The command name of a running process (/proc/<pid>/comm), escaped for a
// terminal line; empty when there is no such process (or no /proc).
std::string processName(long long pid)
{
    if (pid <= 0)
        return std::string();
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name))
        return std::string();
    return escapeControls(name);
}

}  // namespace

std::string describeProcess(long long pid)
{
    const std::string name = processName(pid);
    return std::to_string(pid) + " (" + (name.empty() ? "no longer running" : name) + ")";
}

}  // namespace tool
}  // namespace relaygate
