/*
 * Starts a program as a grandchild that its caller need not reap. launchDetached() prepares all
 * arrays, makes two pipes and forks; the child opens a session, forks again and exits, and
 * runGrandchild() resets signals, arranges the standard streams and executes the program. One pipe
 * brings back the errno of a failed step, the other becomes the program's standard error. The
 * caller reaps the child, then blocks on the first pipe until the outcome is known.
 */
#include "DetachedLaunch.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrix {
namespace detail {

namespace {

// Only async-signal-safe calls from here on: the caller may have other
// threads, whose locks the child inherits in whatever state they were.
[[noreturn]] void reportAndExit(int report)
{
    // Saved first, because write() may change errno.
    int code = errno;
    ssize_t ignored = ::write(report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

void closeOtherDescriptors(int keep, int maxDescriptor)
{
    // With `keep` at 3 there is no gap below it to close. Where close_range fails, as on a kernel
    // without it, the loops close one descriptor at a time.
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) {
        for (int fd = 3; fd < keep; ++fd)
            ::close(fd);
    }
    if (::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0) {
        for (int fd = keep + 1; fd < maxDescriptor; ++fd)
            ::close(fd);
    }
}

// Moves `fd` above the standard streams, keeping it close-on-exec.
int aboveStandardStreams(int fd, int report)
{
    // If the caller runs with a standard stream closed, a pipe end may be numbered 0 to 2, and the
    // dup2 calls would overwrite it.
    if (fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        reportAndExit(report);
    return moved;
}

[[noreturn]] void runGrandchild(const char* path, char* const* argv, char* const* envp, int report,
                                int errorOutput, int maxDescriptor, const struct sigaction& defaults,
                                const sigset_t& noSignals)
{
    // Ignored signals and the signal mask survive an exec, so both are reset. SIGKILL and SIGSTOP
    // refuse the call, but they cannot be ignored anyway.
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &defaults, nullptr);
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);

    report = aboveStandardStreams(report, report);
    errorOutput = aboveStandardStreams(errorOutput, report);
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        reportAndExit(report);
    devNull = aboveStandardStreams(devNull, report);
    // The copies made by dup2 are not close-on-exec, so 0, 1 and 2 stay open in the program.
    if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(errorOutput, 2) < 0)
        reportAndExit(report);
    // `report` must outlive this, to carry the errno if execve returns.
    closeOtherDescriptors(report, maxDescriptor);
    ::execve(path, argv, envp);
    reportAndExit(report);
}

}  // namespace

bool launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, int& errorOutput, std::string& error)
{
    // Everything the children need is prepared before forking.
    std::vector<std::string> words;
    words.push_back(path);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken once `words` is complete, since growth could move the strings.
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<std::string> variables(environment);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);

    struct sigaction defaults;
    std::memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    // No limit (-1) or a huge one is capped at 65536, which bounds the closing loop; a limit of
    // 1024 is used as it is.
    long openMax = ::sysconf(_SC_OPEN_MAX);
    const int maxDescriptor = (openMax > 0 && openMax < 65536) ? static_cast<int>(openMax) : 65536;

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }

    pid_t child = ::fork();
    if (child < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return false;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        ::close(errorPipe[0]);
        if (::setsid() < 0)
            reportAndExit(pipeFds[1]);
        // The grandchild does not lead the session, so it cannot gain a controlling terminal by
        // opening one, and it is adopted when the child exits.
        pid_t grandchild = ::fork();
        if (grandchild < 0)
            reportAndExit(pipeFds[1]);
        if (grandchild > 0)
            ::_exit(0);
        runGrandchild(argv[0], argv.data(), envp.data(), pipeFds[1], errorPipe[1], maxDescriptor, defaults,
                      noSignals);
    }

    ::close(pipeFds[1]);
    ::close(errorPipe[1]);
    int status = 0;
    // The child exits right after its fork, so this wait is short. Its status is not needed:
    // failures come through the pipe.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes at a successful exec (close-on-exec) or carries
    // the errno of the failure.
    int code = 0;
    ssize_t n;
    // This can reach the end of the pipe because the parent has closed its own write end.
    do {
        n = ::read(pipeFds[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(pipeFds[0]);
    if (n != 0) {
        error = "cannot run " + path + ": " + (n == static_cast<ssize_t>(sizeof code) ? std::strerror(code) : "the launch failed");
        ::close(errorPipe[0]);
        return false;
    }
    ::fcntl(errorPipe[0], F_SETFL, ::fcntl(errorPipe[0], F_GETFL) | O_NONBLOCK);
    // From here on the caller owns the descriptor and has to close it.
    errorOutput = errorPipe[0];
    return true;
}

}  // namespace detail
}  // namespace ombrix
