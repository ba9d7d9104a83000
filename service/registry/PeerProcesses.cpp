#include "PeerProcesses.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relaygate {
namespace service {

namespace {

// The pid a /proc entry names; 0 for the others.
std::uint64_t pidOf(const char* name)
{
    if (*name < '1' || *name > '9')
        return 0;
    char* end = nullptr;
    unsigned long long pid = std::strtoull(name, &end, 10);
    return *end == '\0' ? pid : 0;
}

// "socket:[12345]" -> 12345; 0 for any other link.
std::uint64_t socketInodeOf(const char* link)
{
    static const char kPrefix[] = "socket:[";
    if (std::strncmp(link, kPrefix, sizeof kPrefix - 1) != 0)
        return 0;
    char* end = nullptr;
    unsigned long long inode = std::strtoull(link + sizeof kPrefix - 1, &end, 10);
    return end != nullptr && *end == ']' && end[1] == '\0' ? inode : 0;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `onSocket` with the inode of every socket among the descriptors
// listed in the open directory `fdDirFd` (a /proc/PID/fd, which it closes)
// until it returns true; whether one did.
template <typename OnSocket>
bool findSocket(int fdDirFd, OnSocket onSocket)
{
    DIR* fds = ::fdopendir(fdDirFd);
    if (fds == nullptr) {
        ::close(fdDirFd);
        return false;
    }
    std::unique_ptr<DIR, DirCloser> fdsCloser(fds);
    char link[64];
    while (dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.')
            continue;
        const ssize_t length = ::readlinkat(fdDirFd, fd->d_name, link, sizeof link - 1);
        if (length <= 0)
            continue;
        link[length] = '\0';
        if (std::uint64_t inode = socketInodeOf(link))
            if (onSocket(inode))
                return true;
    }
    return false;
}

}  // namespace

PeerProcesses::PeerProcesses(std::chrono::milliseconds rereadAfter) : m_rereadAfter(rereadAfter) {}

std::uint64_t PeerProcesses::processOf(std::uint64_t inode, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_processBySocket.find(inode);
    if (it != m_processBySocket.end())
        return it->second;
    if (m_read && m_rereadAfter.count() > 0 &&
        now - m_readAt < std::max<Clock::duration>(m_rereadAfter, 10 * m_readTook))
        return 0;
    readTableLocked();
    m_read = true;
    m_readAt = now;
    // A machine with many processes makes a pass long: it then comes less
    // often, so that reading the table never takes more than a tenth of
    // the time.
    m_readTook = Clock::now() - now;
    it = m_processBySocket.find(inode);
    return it != m_processBySocket.end() ? it->second : 0;
}

std::uint64_t PeerProcesses::knownProcessOf(std::uint64_t inode) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_processBySocket.find(inode);
    return it != m_processBySocket.end() ? it->second : 0;
}

ClientProcess PeerProcesses::clientProcess(uid_t owner, std::uint64_t inode, Clock::time_point now)
{
    ClientProcess process;
    process.uid = owner;
    const std::uint64_t pid = processOf(inode, now);
    if (pid == 0)
        return process;
    // The table may be older than the process: the pid is taken only if it
    // holds the socket now, and the same process did before and after.
    std::uint64_t startedBefore = 0;
    std::uint64_t startedAfter = 0;
    std::string program;
    if (!readProcessStart(pid, startedBefore, program) || !holdsSocket(pid, inode) ||
        !readProcessStart(pid, startedAfter, program) || startedAfter != startedBefore)
        return process;
    process.pid = pid;
    process.startTime = startedAfter;
    process.program = std::move(program);
    return process;
}

ClientProcess PeerProcesses::confirm(const ClientProcess& candidate, std::uint64_t inode)
{
    std::uint64_t startTime = 0;
    std::string program;
    if (!candidate.known() || !readProcessStart(candidate.pid, startTime, program) ||
        startTime != candidate.startTime || !holdsSocket(candidate.pid, inode) ||
        !readProcessStart(candidate.pid, startTime, program) || startTime != candidate.startTime)
        return ClientProcess();
    ClientProcess process = candidate;
    process.program = std::move(program);
    return process;
}

bool PeerProcesses::holdsSocket(std::uint64_t pid, std::uint64_t inode)
{
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    const int fdDirFd = ::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDirFd < 0)
        return false;
    return findSocket(fdDirFd, [inode](std::uint64_t found) { return found == inode; });
}

void PeerProcesses::readTableLocked()
{
    m_processBySocket.clear();
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return;
    DIR* proc = ::fdopendir(procFd);
    if (proc == nullptr) {
        ::close(procFd);
        return;
    }
    std::unique_ptr<DIR, DirCloser> procCloser(proc);
    const uid_t self = ::geteuid();
    while (dirent* entry = ::readdir(proc)) {
        const std::uint64_t pid = pidOf(entry->d_name);
        if (pid == 0)
            continue;
        // Only processes whose descriptors this user may read.
        struct stat info;
        if (self != 0 && (::fstatat(procFd, entry->d_name, &info, 0) != 0 || info.st_uid != self))
            continue;
        const std::string fdDir = std::string(entry->d_name) + "/fd";
        const int fdDirFd = ::openat(procFd, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirFd < 0)
            continue;
        findSocket(fdDirFd, [this, pid](std::uint64_t inode) {
            m_processBySocket.emplace(inode, pid);
            return false;
        });
    }
}

}  // namespace service
}  // namespace relaygate
