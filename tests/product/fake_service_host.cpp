// A stand-in service host for the starter's tests: it reports how it was
// started, takes the domain's lock and serves until SIGTERM (or, with
// --ignore-term, until it is killed).
//
// The report, <runtime dir>/<stem>.report, is written before the lock is
// taken, so it is complete once the starter sees the host up.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include <ombrix/RuntimeDirectory.h>
#include <ombrix/ServiceHostLock.h>

namespace {

std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    const int own = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const int fd = std::atoi(name.c_str());
        if (fd != own)
            fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

std::string linkTarget(const std::string& path)
{
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv)
{
    std::string domain;
    std::string arguments;
    bool ignoreTerm = false;
    for (int i = 1; i < argc; ++i) {
        arguments += (i > 1 ? " " : "") + std::string(argv[i]);
        if (std::string(argv[i]) == "--domain" && i + 1 < argc)
            domain = argv[i + 1];
        if (std::string(argv[i]) == "--ignore-term")
            ignoreTerm = true;
    }

    // Taken before anything else so that the report sees the inherited state.
    const std::set<int> fds = openDescriptors();
    const pid_t session = ::getsid(0);
    const std::string standardInput = linkTarget("/proc/self/fd/0");
    const std::string standardOutput = linkTarget("/proc/self/fd/1");
    const char* startedBy = std::getenv("RELAYGATE_STARTED_BY");

    std::string runtimeDir;
    std::string error;
    if (!ombrix::runtimeDirectory(runtimeDir, error))
        return 2;
    {
        std::ofstream report(runtimeDir + "/" + ombrix::domainFileStem(domain) + ".report", std::ios::trunc);
        report << "arguments=" << arguments << "\n";
        report << "session=" << session << "\n";
        report << "descriptors=";
        for (int fd : fds)
            report << fd << (fd == *fds.rbegin() ? "" : ",");
        report << "\n";
        report << "stdin=" << standardInput << "\n";
        report << "stdout=" << standardOutput << "\n";
        report << "startedBy=" << (startedBy != nullptr ? startedBy : "") << "\n";
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    ServiceHostLock lock(domain);
    if (!lock.acquire(error))
        return 3;
    int received = 0;
    do {
        sigwait(&stopSignals, &received);
    } while (ignoreTerm);
    lock.release();
    return 0;
}
