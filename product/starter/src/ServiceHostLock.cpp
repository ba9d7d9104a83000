/*
 * Marks a domain's service host as running through an exclusive flock on the domain's lock file,
 * which also carries the process id that a starter reads to stop the host. The open descriptor
 * carries the lock, and m_fd is set only after both the lock and the id are in place. Releasing
 * leaves the file behind, so the flock tells whether a host is up, not the file's existence.
 */
#include <ombrix/ServiceHostLock.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "LockFile.h"

namespace {

// How long a host keeps trying while only starters' probes hold the lock.
const int kProbeRetries = 200;
// One millisecond, so 200 tries pause for about 0.2 s in all.
const long kProbeRetryNanoseconds = 1000000;

}  // namespace

ServiceHostLock::ServiceHostLock(const std::string& domain) : m_domain(domain), m_fd(-1) {}

ServiceHostLock::~ServiceHostLock()
{
    release();
}

bool ServiceHostLock::acquire(std::string& error)
{
    if (m_fd >= 0)
        return true;
    const std::string file = ombrix::detail::lockFilePath(m_domain, error);
    if (file.empty())
        return false;

    // There is no O_TRUNC because the file may still hold the id of a running host until the lock
    // is ours.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = "cannot open the lock file " + file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the lock file " + file + " is not a regular file";
        return false;
    }

    // A starter's probe holds the lock shared for an instant; only an
    // exclusive holder is another host.
    bool locked = false;
    for (int attempt = 0; attempt < kProbeRetries && !locked; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        if (errno != EWOULDBLOCK) {
            error = "cannot lock " + file + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // A shared lock is granted beside a probe's shared one but not beside an exclusive one.
        // Getting it means the exclusive try is worth repeating.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            error = "another process holds the lock " + file;
            ::close(fd);
            return false;
        }
        ::flock(fd, LOCK_UN);
        struct timespec pause = {0, kProbeRetryNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
    if (!locked) {
        error = "the lock " + file + " stayed busy";
        ::close(fd);
        return false;
    }

    const std::string pid = std::to_string(::getpid()) + "\n";
    // Without the truncation, "812" written over "40961" would leave a stray digit after the
    // newline, and readHolderPid would answer 0.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "cannot write the process id into " + file + ": " + std::strerror(errno);
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void ServiceHostLock::release()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

std::string ServiceHostLock::path() const
{
    std::string ignored;
    return ombrix::detail::lockFilePath(m_domain, ignored);
}
