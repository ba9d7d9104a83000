#include "LockFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ombrix/RuntimeDirectory.h>

namespace ombrix {
namespace detail {

namespace {

// O_NONBLOCK: a FIFO planted in place of the lock file must not hang us.
int openExistingRegularFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string lockFilePath(const std::string& domain, std::string& error)
{
    const std::string stem = domainFileStem(domain);
    if (stem.empty()) {
        error = "the domain \"" + domain + "\" is not a plain name";
        return std::string();
    }
    std::string dir;
    if (!runtimeDirectory(dir, error))
        return std::string();
    return dir + "/" + stem + ".lock";
}

bool isLockHeld(const std::string& path)
{
    int fd = openExistingRegularFile(path);
    if (fd < 0)
        return false;
    bool held = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
        ::flock(fd, LOCK_UN);
    else
        held = (errno == EWOULDBLOCK);
    ::close(fd);
    return held;
}

pid_t readHolderPid(const std::string& path)
{
    int fd = openExistingRegularFile(path);
    if (fd < 0)
        return 0;
    char buffer[32];
    ssize_t n;
    do {
        n = ::pread(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer)
        return 0;

    long long pid = 0;
    ssize_t i = 0;
    for (; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) {
        pid = pid * 10 + (buffer[i] - '0');
        if (pid > 0x7fffffff)
            return 0;
    }
    if (i == 0)
        return 0;
    if (i < n && !(buffer[i] == '\n' && i + 1 == n))
        return 0;
    // 0 and 1 are never a service host; kill() would reach a group or init.
    if (pid <= 1)
        return 0;
    return static_cast<pid_t>(pid);
}

}  // namespace detail
}  // namespace ombrix
