#include "LockFile.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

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

// One domain's kept probe.
struct KeptLock {
    std::string environment;   // the variables the path was worked out from
    std::string path;
    int fd = -1;
};

struct KeptLocks {
    std::mutex mutex;
    std::map<std::string, KeptLock> domains;
};

KeptLocks& keptLocks()
{
    // Never destroyed: a probe may come while the process exits.
    static KeptLocks* const locks = new KeptLocks();
    return *locks;
}

std::string runtimeEnvironment()
{
    std::string key;
    for (const char* name : {"RELAYGATE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME"}) {
        const char* value = std::getenv(name);
        key += value != nullptr ? value : "";
        key += '\0';
    }
    return key;
}

// 1 held, 0 not held, -1 the descriptor cannot tell (odd flock failure).
int heldThrough(int fd)
{
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return 0;
    }
    return errno == EWOULDBLOCK ? 1 : -1;
}

}  // namespace

bool probeDomainLock(const std::string& domain, std::string& error)
{
    KeptLocks& locks = keptLocks();
    std::lock_guard<std::mutex> guard(locks.mutex);
    KeptLock& kept = locks.domains[domain];
    const std::string environment = runtimeEnvironment();
    if (kept.path.empty() || kept.environment != environment) {
        if (kept.fd >= 0)
            ::close(kept.fd);
        kept = KeptLock();
        kept.path = lockFilePath(domain, error);
        if (kept.path.empty())
            return false;
        kept.environment = environment;
    }
    if (kept.fd >= 0 && heldThrough(kept.fd) == 1)
        return true;
    // Not held through the kept descriptor, or none yet: the file may have
    // been replaced, so ask a fresh one.
    if (kept.fd >= 0)
        ::close(kept.fd);
    kept.fd = openExistingRegularFile(kept.path);
    return kept.fd >= 0 && heldThrough(kept.fd) == 1;
}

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
