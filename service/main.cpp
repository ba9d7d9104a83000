// relaygated: the dispatcher service host of one domain.
//
// Start-up order matters to clients, which probe the domain's lock: the
// socket listens first, then the lock is taken, so a held lock always means
// that calls can be served.  As a daemon the process forks before any of
// that, so the lock holder (whose pid the lock file names) is the serving
// process, and the parent reports the outcome before it exits.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <systemd/sd-daemon.h>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/RuntimeDirectory.h>
#include <ombrix/ServiceHostLock.h>

#include "Dispatcher.h"
#include "FederationAttachment.h"
#include "HttpServer.h"
#include "IdleExit.h"
#include "Logger.h"
#include "PayloadCheck.h"
#include "PortInUse.h"
#include "ServiceConfig.h"
#include "StoreCheck.h"

namespace po = boost::program_options;
using namespace relaygate::service;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr auto kStopGrace = std::chrono::milliseconds(6000);

// Where start-up failures go: stderr in the foreground, the pipe to the
// waiting parent as a daemon.
class StartupReport {
public:
    explicit StartupReport(int fd = -1) : m_fd(fd) {}

    [[noreturn]] void fail(const std::string& reason)
    {
        if (m_fd >= 0) {
            writeAll(reason);
            ::close(m_fd);
            ::_exit(kExitFailure);
        }
        std::cerr << "relaygated: " << reason << std::endl;
        std::exit(kExitFailure);
    }

    void ready()
    {
        if (m_fd >= 0) {
            writeAll(std::string(1, '\0'));
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    void writeAll(const std::string& text)
    {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(m_fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    int m_fd;
};

// The parent side of daemonising: waits for the child's word and exits
// with it.  Returns in the child, with the write end of the pipe.
int detach()
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::cerr << "relaygated: cannot create a pipe: " << std::strerror(errno) << std::endl;
        std::exit(kExitFailure);
    }
    pid_t child = ::fork();
    if (child < 0) {
        std::cerr << "relaygated: cannot fork: " << std::strerror(errno) << std::endl;
        std::exit(kExitFailure);
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        if (::chdir("/") != 0) {
            // "/" always exists; nothing sensible to do otherwise.
        }
        return pipeFds[1];
    }
    ::close(pipeFds[1]);
    std::string word;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        word.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (word.size() == 1 && word[0] == '\0')
        std::exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::cerr << "relaygated: " << (word.empty() ? std::string("the service process ended before it was ready") : word)
              << std::endl;
    std::exit(kExitFailure);
}

// Every connection is a descriptor: make room for MaxConnections of them,
// as far as the hard limit allows.
void raiseDescriptorLimit(unsigned int maxConnections)
{
    constexpr rlim_t kSpare = 64;   // lock, log, challenge files, the loop's own
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = static_cast<rlim_t>(maxConnections) + kSpare;
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void redirectStdio()
{
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO)
        ::close(null);
}


// Where the service logs: LogFile when set; as a daemon otherwise a file in
// the runtime directory (a host started on demand has no terminal); in the
// foreground the journal when standard error goes there, else standard error.
bool chooseLogDestination(Logger& logger, const ServiceConfig& config, bool foreground, const std::string& runtimeDir,
                          const std::string& stem, std::string& error)
{
    if (!config.logFile.empty())
        return logger.openFile(config.logFile, error);
    if (!foreground)
        return logger.openFile(runtimeDir + "/" + stem + ".log", error);
    if (Logger::stderrIsJournal())
        logger.useJournal();
    return true;
}

std::string joined(const std::vector<std::string>& lines, const std::string& between)
{
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : between) + line;
    return text;
}

// --check: the domain's store is read as the service would read it, every
// fault named, and the outcome said in one line.
int checkStore(const std::string& domain)
{
    const StoreVerdict verdict = examineStore(domain);
    for (const std::string& warning : verdict.warnings)
        std::cerr << "relaygated: warning: " << warning << std::endl;
    if (!verdict.usable()) {
        for (const std::string& error : verdict.errors)
            std::cerr << "relaygated: " << error << std::endl;
        return kExitFailure;
    }
    const ServiceConfig& config = verdict.service;
    const relaygate::federation::FederationConfig& federationConfig = verdict.federation;
    std::string error;
    std::string runtimeDir;
    if (!ombrix::runtimeDirectory(runtimeDir, error)) {
        std::cerr << "relaygated: no runtime directory: " << error << std::endl;
        return kExitFailure;
    }
    // The cluster is tried once: what it refuses is named now, not only
    // once the service runs.
    std::string clusterOutcome;
    if (federationConfig.enabled &&
        !relaygate::federation::FederationLink::checkCluster(federationConfig, clusterOutcome)) {
        std::cerr << "relaygated: federation: " << clusterOutcome << std::endl;
        return kExitFailure;
    }
    DefaultConfigurationManager store(domain);
    struct stat info;
    const bool exists = ::stat(store.storePath().c_str(), &info) == 0;
    std::cout << "relaygated: the store " << store.storePath() << " of domain \"" << domain << "\" "
              << (exists ? "is valid" : "does not exist yet, so the defaults apply")
              << "; the service would listen on 127.0.0.1:" << config.listeningPort << std::endl;
    if (federationConfig.enabled)
        std::cout << "relaygated: federation: " << clusterOutcome << std::endl;
    return 0;
}

// SIGHUP: the store is read again.  LogLevel takes effect at once; every
// other key the service reads is fixed for the run, so its change is named
// as one that waits for a restart.
void rereadStore(const std::string& domain, const StoreVerdict& running, Logger& logger)
{
    const StoreVerdict now = examineStore(domain);
    if (!now.usable()) {
        logger.error("SIGHUP: the configuration store is refused, so the running settings stay (a restart would "
                     "fail): " + joined(now.errors, "; "));
        return;
    }
    for (const std::string& warning : now.warnings)
        logger.warning("SIGHUP: " + warning);
    const LogLevel before = logger.level();
    if (now.service.logLevel != before) {
        logger.setLevel(now.service.logLevel);
        logger.info(std::string("SIGHUP: logging at level ") + logLevelName(now.service.logLevel) + " (was " +
                    logLevelName(before) + ")");
    }
    std::vector<std::string> waiting;
    for (const std::string& key : changedKeys(running.written, now.written)) {
        if (key != "LogLevel" && now.known.count(key) != 0)
            waiting.push_back(key);
    }
    if (waiting.empty())
        logger.info("SIGHUP: configuration re-read; no key that needs a restart has changed");
    else
        logger.warning("SIGHUP: configuration re-read; changed keys that take effect only on a restart: " +
                       joined(waiting, ", "));
}

// The next signal of `signals`; 0 when the host started on demand has been
// idle for its window first, -1 on an interrupted wait.  `sessionsBegun`
// is the count of the previous look: a session that came and went between
// two looks counts as activity too.
int waitForSignal(const sigset_t& signals, IdleExit& idleExit, Dispatcher& dispatcher, std::uint64_t& sessionsBegun)
{
    if (!idleExit.enabled()) {
        int signal = 0;
        return sigwait(&signals, &signal) == 0 ? signal : -1;
    }
    const auto interval = idleExit.checkInterval();
    const timespec timeout{static_cast<time_t>(interval.count() / 1000),
                           static_cast<long>(interval.count() % 1000) * 1000000L};
    const int signal = sigtimedwait(&signals, nullptr, &timeout);
    if (signal > 0)
        return signal;
    if (errno != EAGAIN)
        return -1;
    const auto activity = dispatcher.sessions().sessionActivity();
    const bool busy = activity.first > 0 || activity.second != sessionsBegun || dispatcher.challenges().outstanding() > 0;
    sessionsBegun = activity.second;
    return idleExit.due(IdleExit::Clock::now(), busy) ? 0 : -1;
}

}  // namespace

static int runService(int argc, char** argv)
{
    std::string domain;
    po::options_description options(
        "Usage: relaygated [--domain D] [--foreground] [--check]\n"
        "The dispatcher service host of one Relaygate domain (see relaygated(8)).\n"
        "Options");
    options.add_options()
        ("domain", po::value<std::string>(&domain)->default_value(""), "the domain to serve (empty: the default domain)")
        ("foreground", "stay in the foreground; log to the journal or standard error unless LogFile is set")
        ("check", "check the domain's configuration store, say what is wrong with it, and exit")
        ("help,h", "show this help and exit")
        ("version", "show the version and exit");
    po::variables_map values;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).style(
                      po::command_line_style::default_style & ~po::command_line_style::allow_guessing).run(),
                  values);
        po::notify(values);
    } catch (const po::error& e) {
        std::cerr << "relaygated: " << e.what() << " (try --help)" << std::endl;
        return kExitUsage;
    }
    if (values.count("help") != 0) {
        std::cout << options << std::endl;
        return 0;
    }
    if (values.count("version") != 0) {
        std::cout << "relaygated " << RELAYGATED_VERSION << std::endl;
        return 0;
    }
    const bool foreground = values.count("foreground") != 0;

    const std::string stem = ombrix::domainFileStem(domain);
    if (stem.empty()) {
        std::cerr << "relaygated: \"" << domain << "\" is not a valid domain name" << std::endl;
        return kExitUsage;
    }
    if (values.count("check") != 0)
        return checkStore(domain);

    StartupReport report;
    if (!foreground)
        report = StartupReport(detach());

    const StoreVerdict verdict = examineStore(domain);
    if (!verdict.usable())
        report.fail(joined(verdict.errors, "\nrelaygated: "));
    const ServiceConfig& config = verdict.service;
    // Off unless FederationServers is set.
    const relaygate::federation::FederationConfig& federationConfig = verdict.federation;
    std::string error;
    std::string runtimeDir;
    if (!ombrix::runtimeDirectory(runtimeDir, error))
        report.fail("no runtime directory: " + error);

    initPayloadCheck();
    raiseDescriptorLimit(config.maxConnections);

    // Signals are taken by sigwait below, never by a handler; every thread
    // started from here on inherits the mask.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Logger logger;
    logger.setLevel(config.logLevel);
    logger.setMaxFileBytes(config.logFileBytes);
    if (!chooseLogDestination(logger, config, foreground, runtimeDir, stem, error))
        report.fail(error);
    for (const std::string& warning : verdict.warnings)
        logger.warning(warning);

    const std::string challengeDir = runtimeDir + "/" + stem + ".challenges";
    Dispatcher dispatcher(domain, config, logger, challengeDir);
    HttpServer server(dispatcher);
    if (!server.listen(config.listeningPort, error))
        report.fail(server.portWasInUse() ? error + portInUseHint(domain, config.listeningPort) : error);
    ServiceHostLock lock(domain);
    if (!lock.acquire(error))
        report.fail("cannot take the lock of domain \"" + domain + "\": " + error);
    if (!dispatcher.prepare(error))
        report.fail(error);

    std::unique_ptr<relaygate::federation::FederationLink> federation;
    if (federationConfig.enabled && !(federation = startFederation(federationConfig, dispatcher, logger, error)))
        report.fail(error);

    server.start();
    logger.info("serving domain \"" + domain + "\" on 127.0.0.1:" + std::to_string(config.listeningPort) +
                " (relaygated " RELAYGATED_VERSION ", logging at level " + logLevelName(config.logLevel) + ")");

    report.ready();
    if (!foreground)
        redirectStdio();
    // A unit of Type=notify waits for this; elsewhere it does nothing.
    sd_notify(0, "READY=1");

    // Started on demand (by a client's starter, not a unit or a shell), the
    // host ends itself once it has nothing to serve; the next client starts
    // it again.
    const bool onDemand = !foreground && std::getenv("RELAYGATE_STARTED_BY") != nullptr;
    IdleExit idleExit(std::chrono::seconds(onDemand ? config.idleExitSeconds : 0), IdleExit::Clock::now());
    std::uint64_t sessionsBegun = 0;
    int signal = 0;
    for (;;) {
        signal = waitForSignal(signals, idleExit, dispatcher, sessionsBegun);
        if (signal < 0)
            continue;
        if (signal != SIGHUP)
            break;
        // The log file was rotated away: write to a new one of its name.
        if (logger.reopen(error))
            logger.info("log reopened on SIGHUP");
        else
            logger.error(error);
        rereadStore(domain, verdict, logger);
    }
    sd_notify(0, "STOPPING=1");
    if (signal == 0)
        logger.info("stopping: no session for " + std::to_string(config.idleExitSeconds) +
                    " s (IdleExitSeconds) in a host started on demand");
    else
        logger.info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));

    bool drained = server.stop(kStopGrace);
    if (federation) {
        // The cluster is left before the registry goes.
        federation->stop();
        dispatcher.attachFederation(nullptr);
    }
    lock.release();
    if (!drained)
        logger.warning("stopped with connections still open");
    logger.info("stopped");
    return 0;
}

int main(int argc, char** argv)
{
    try {
        return runService(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "relaygated: " << e.what() << std::endl;
        return kExitFailure;
    }
}
