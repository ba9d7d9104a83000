/*
 * Turns a pid into the start time and command name the kernel reports for it. readProcessStart
 * collects the text of the process's stat entry, and parseProcessStat picks the two values out of
 * it. Both write their outputs only on success, so after false the caller's variables are
 * unchanged.
 */
#include "ClientProcess.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace relaygate {
namespace service {

namespace {

// The start time is field 22; the fields after the name begin with the
// state, field 3.
constexpr int kStartTimeField = 22;
constexpr int kFirstFieldAfterName = 3;

}  // namespace

bool parseProcessStat(const std::string& stat, std::uint64_t& startTime, std::string& program)
{
    const std::size_t open = stat.find('(');
    // The first '(' and the last ')' bound the name: in "7 (a) b) S 1" the name is "a) b", and
    // field 3 is "S".
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    std::size_t at = close + 1;
    for (int field = kFirstFieldAfterName; field <= kStartTimeField; ++field) {
        if (at >= stat.size() || stat[at] != ' ')
            return false;
        ++at;
        const std::size_t end = stat.find(' ', at);
        const std::string value = stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (value.empty())
            return false;
        if (field == kStartTimeField) {
            // strtoull would accept a sign or leading blanks, so only digits may reach it; errno
            // then catches a value too large for it.
            if (value.find_first_not_of("0123456789") != std::string::npos)
                return false;
            errno = 0;
            char* last = nullptr;
            const unsigned long long parsed = std::strtoull(value.c_str(), &last, 10);
            if (errno != 0 || *last != '\0')
                return false;
            startTime = parsed;
            program = stat.substr(open + 1, close - open - 1);
            return true;
        }
        at = end == std::string::npos ? stat.size() : end;
    }
    return false;
}

bool readProcessStart(std::uint64_t pid, std::uint64_t& startTime, std::string& program)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The whole line is well under this; a name is at most 15 bytes.
    char buffer[1024];
    std::string stat;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end the loop; the parser rejects a text cut off before
        // the start time.
        if (got <= 0)
            break;
        stat.append(buffer, static_cast<std::size_t>(got));
        if (stat.size() > 4 * sizeof buffer)
            break;
    }
    ::close(fd);
    return parseProcessStat(stat, startTime, program);
}

}  // namespace service
}  // namespace relaygate
