// relaygated: the dispatcher service host of one domain.
//
// Start-up order matters to clients, which probe the domain's lock: the
// socket listens first, then the lock is taken, so a held lock always means
// that calls can be served.  As a daemon the process forks before any of
// that, so the lock holder (whose pid the lock file names) is the serving
// process, and the parent reports the outcome before it exits.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/RuntimeDirectory.h>
#include <ombrix/ServiceHostLock.h>

#include "Dispatcher.h"
#include "FederationAttachment.h"
#include "HttpServer.h"
#include "Logger.h"
#include "PayloadCheck.h"
#include "ServiceConfig.h"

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

}  // namespace

static int runService(int argc, char** argv)
{
    std::string domain;
    po::options_description options("Usage: relaygated [--domain D] [--foreground]\nOptions");
    options.add_options()
        ("domain", po::value<std::string>(&domain)->default_value(""), "the domain to serve (empty: the default domain)")
        ("foreground", "stay in the foreground and log to stderr unless a log file is configured")
        ("help", "show this help and exit")
        ("version", "show the version and exit");
    po::variables_map values;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).run(), values);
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

    if (ombrix::domainFileStem(domain).empty()) {
        std::cerr << "relaygated: \"" << domain << "\" is not a valid domain name" << std::endl;
        return kExitUsage;
    }

    StartupReport report;
    if (!foreground)
        report = StartupReport(detach());

    ServiceConfig config;
    std::string error;
    if (!loadServiceConfig(domain, config, error))
        report.fail(error);
    relaygate::federation::FederationConfig federationConfig;   // federation: its keys, off by default
    if (!relaygate::federation::loadFederationConfig(domain, federationConfig, error))
        report.fail(error);
    std::string runtimeDir;
    if (!ombrix::runtimeDirectory(runtimeDir, error))
        report.fail("no runtime directory: " + error);

    initPayloadCheck();

    // Signals are taken by sigwait below, never by a handler; every thread
    // started from here on inherits the mask.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Logger logger;
    logger.setLevel(config.logLevel);
    if (!config.logFile.empty() && !logger.openFile(config.logFile, error))
        report.fail(error);

    const std::string challengeDir = runtimeDir + "/" + ombrix::domainFileStem(domain) + ".challenges";
    Dispatcher dispatcher(domain, config, logger, challengeDir);
    HttpServer server(dispatcher);
    if (!server.listen(config.listeningPort, error))
        report.fail(error);
    ServiceHostLock lock(domain);
    if (!lock.acquire(error))
        report.fail("cannot take the lock of domain \"" + domain + "\": " + error);
    if (!dispatcher.prepare(error))
        report.fail(error);

    std::unique_ptr<relaygate::federation::FederationLink> federation;   // federation: bridge to the cluster
    if (federationConfig.enabled && !(federation = startFederation(federationConfig, dispatcher, logger, error)))
        report.fail(error);

    dispatcher.startHousekeeping();
    server.start();
    logger.info("serving domain \"" + domain + "\" on 127.0.0.1:" + std::to_string(config.listeningPort));

    report.ready();
    if (!foreground) {
        redirectStdio();
        if (config.logFile.empty())
            logger.discard();
    }

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    logger.info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));

    dispatcher.sessions().shutdown();
    bool drained = server.stop(kStopGrace);
    if (federation)   // federation: leave the cluster before the registry goes
        federation->stop();
    dispatcher.shutdown();
    lock.release();
    if (!drained) {
        // A connection thread is still inside the gSOAP runtime; tearing the
        // objects down under it would be worse than leaving at once.
        logger.warning("stopped with connections still open");
        std::_Exit(0);
    }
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
