/*
 * Decides whether a domain's service host is up, down or answering wrongly, and fills the report
 * that goes with it. The port comes from the domain's store or the default, then the lock is
 * tested, and only then is /status fetched and read. The last check compares the domain named in
 * the reply with the one asked for, since an answer on the port does not prove who sent it.
 */
#include "StatusQuery.h"

#include <cerrno>
#include <chrono>

#include <sys/stat.h>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/OmbrixStarter.h>
#include <ombrix/RuntimeDirectory.h>
#include <ombrix/ServiceHostLock.h>

#include "CommandLine.h"
#include "StatusFetcher.h"
#include "TextEscape.h"

namespace relaygate {
namespace tool {

namespace {

// The port the domain's clients would use: the store's value, or the
// default the store is created with.  `missingStore` names a store that
// does not exist yet.
bool configuredPort(const std::string& domain, unsigned short& port, std::string& missingStore, std::string& error)
{
    DefaultConfigurationManager store(domain);
    std::string value;
    // A result other than Ok falls back to the default port and is not an error. The store is
    // named as missing only when lstat reports ENOENT; a failure such as denied access does not
    // count as missing.
    if (store.getValue("Relaygate/ListeningPort", value) != IKeyStorage::Ok) {
        port = static_cast<unsigned short>(DefaultConfigurationManager::defaultPort(domain));
        struct stat info;
        const std::string path = store.storePath();
        if (!path.empty() && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT)
            missingStore = path;
        return true;
    }
    // The bounds passed here fit an unsigned short, so the cast below keeps the number as it is.
    long long number = 0;
    if (!parseNumber(value, 1, 65535, number)) {
        error = "the configured Relaygate/ListeningPort '" + escapeControls(value) + "' is not a port";
        return false;
    }
    port = static_cast<unsigned short>(number);
    return true;
}

}  // namespace

StatusOutcome queryStatus(const std::string& domain, StatusReport& report, std::string& error)
{
    report.domain = domain;
    if (!configuredPort(domain, report.port, report.missingStore, error))
        return StatusOutcome::Broken;
    // Set before the lock is tested, so that a report of a host that is down still names the lock
    // file.
    report.lockFile = ServiceHostLock(domain).path();
    if (!OmbrixStarter(domain).pluginsLoaded()) {
        report.reason = "no service host holds the domain's lock";
        return StatusOutcome::Down;
    }
    const std::string where = "the service on port " + std::to_string(report.port);
    StatusAnswer answer = fetchStatus(report.port, std::chrono::seconds(5));
    // Bytes that came back without forming a full reply mean Broken, while a refused connection or
    // silence means Down. This test must come first, because the next one would take both cases
    // for Down.
    if (!answer.answered && answer.replied) {
        error = where + " answered /status with something that is not a valid HTTP reply: " + answer.error;
        return StatusOutcome::Broken;
    }
    if (!answer.answered) {
        report.reason = "nothing answers on port " + std::to_string(report.port) + ": " + answer.error;
        return StatusOutcome::Down;
    }
    if (answer.httpStatus != 200) {
        error = where + " answered /status with HTTP status " + std::to_string(answer.httpStatus);
        return StatusOutcome::Broken;
    }
    std::string problem;
    if (!readStatusJson(answer.body, report, problem)) {
        error = where + " answered /status with unexpected content: " + problem;
        return StatusOutcome::Broken;
    }
    // The names are compared by file stem, so two spellings that give the same stem count as one
    // domain.
    if (ombrix::domainFileStem(report.servedDomain) != ombrix::domainFileStem(domain)) {
        // Two domains configured with one port: the lock is this domain's,
        // the answer another's.
        error = where + " serves domain '" + escapeControls(report.servedDomain) + "', not '" + domain +
                "'; check Relaygate/ListeningPort";
        return StatusOutcome::Broken;
    }
    report.up = true;
    return StatusOutcome::Up;
}

}  // namespace tool
}  // namespace relaygate
