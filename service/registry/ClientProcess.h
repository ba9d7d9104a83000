#ifndef RELAYGATED_CLIENT_PROCESS_H
#define RELAYGATED_CLIENT_PROCESS_H

#include <cstdint>
#include <string>
#include <tuple>

#include <sys/types.h>

namespace relaygate {
namespace service {

// The process behind a session, as the kernel names it: the owner of the
// client's socket and the process holding that socket.  A pid alone may be
// given to another process once the first ends; with its start time (clock
// ticks after boot) it names one process for as long as the machine runs.
struct ClientProcess {
    uid_t uid = 0;
    std::uint64_t pid = 0;          // 0: not known
    std::uint64_t startTime = 0;
    std::string program;            // its command name, as the kernel keeps it (at most 15 bytes)

    bool known() const { return pid != 0; }

    bool sameAs(const ClientProcess& other) const
    {
        return known() && other.known() && uid == other.uid && pid == other.pid && startTime == other.startTime;
    }

    bool operator<(const ClientProcess& other) const
    {
        return std::tie(uid, pid, startTime) < std::tie(other.uid, other.pid, other.startTime);
    }
};

// Reads the start time and command name of a process from /proc/PID/stat.
// False when there is no such process or it cannot be read.
bool readProcessStart(std::uint64_t pid, std::uint64_t& startTime, std::string& program);

// Parses the text of /proc/PID/stat: the command name stands in parentheses
// and may itself hold blanks and parentheses, so fields are counted from the
// last ')'.
bool parseProcessStat(const std::string& stat, std::uint64_t& startTime, std::string& program);

}  // namespace service
}  // namespace relaygate

#endif
