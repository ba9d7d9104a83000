/*
 * Decides whether a configuration store can start the service, and gathers every complaint instead
 * of stopping at the first. The store is first probed, then its file is read separately for the
 * key names written in it. The service's and the federation's readers then run over one wrapped
 * lookup that records the keys asked for and hides those already refused. Written keys that nobody
 * asked for become warnings with a suggested spelling. A store that fails as a whole ends the
 * examination early, because neither values nor warnings would mean anything then.
 */
#include "StoreCheck.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/IKeyStorage.h>
#include <ombrix/RuntimeDirectory.h>

#include "Logger.h"

namespace relaygate {
namespace service {

namespace {

const std::string kSection = "Relaygate";
// Built from kSection, which must stay declared above it: constants in one file are initialised in
// order.
const std::string kKeyPrefix = kSection + "/";

// The section is shared: these keys are the client library's and the
// starter's (the README's configuration table), so they are never taken
// for typos, though the service does not read them.
const char* const kKeysOfOthers[] = {"ServiceHost",        "ChallengeDir",       "ConnectTimeoutSeconds",
                                     "CallTimeoutSeconds", "PollTimeoutSeconds", "BackoffPauseMillis",
                                     "BackoffPauseMaxMillis"};

// Every refusal names its key as "Relaygate/Name"; the first one named is
// the key refused.
std::string keyNamedIn(const std::string& error)
{
    // The result keeps its prefix, so it can be compared with the names the lookup receives. "key
    // Relaygate/LogFile cannot be used" gives "Relaygate/LogFile"; text without the prefix, or
    // with no name after it, gives an empty string.
    const std::size_t at = error.find(kKeyPrefix);
    if (at == std::string::npos)
        return std::string();
    std::size_t end = at + kKeyPrefix.size();
    while (end < error.size() && (std::isalnum(static_cast<unsigned char>(error[end])) || error[end] == '_'))
        ++end;
    return end == at + kKeyPrefix.size() ? std::string() : error.substr(at, end - at);
}

// Counts the insertions, deletions and replacements that turn one name into the other, ignoring
// case, and keeps only one row of the table. "ListenPort" is 3 away from "ListeningPort", and
// "listeningport" is 0 away.
std::size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the next column needs this old value as its
            // diagonal.
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The [Relaygate] keys of the store file; empty when it has none or cannot
// be read (the readers say why).
std::map<std::string, std::string> writtenKeys(const std::string& path)
{
    constexpr std::size_t kMaxStoreBytes = 1u << 20;
    std::map<std::string, std::string> keys;
    // Not blocking: a FIFO in the store's place must not hang the reading.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return keys;
    struct stat info;
    std::string content;
    // Becomes false on anything that leaves the content incomplete: not a regular file, a read
    // error or more than 1 MiB. Such a file yields no keys at all, since half a file would give
    // misleading ones.
    bool whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char chunk[4096];
    while (whole) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
        whole = content.size() <= kMaxStoreBytes;
    }
    ::close(fd);
    if (!whole)
        return keys;
    boost::property_tree::ptree tree;
    try {
        std::istringstream stream(content);
        boost::property_tree::ini_parser::read_ini(stream, tree);
    } catch (const boost::property_tree::ptree_error&) {
        return keys;
    }
    auto section = tree.find(kSection);
    if (section == tree.not_found())
        return keys;
    for (const auto& entry : section->second) {
        // The test is for child nodes, not for text, so a key written with an empty value is kept.
        if (entry.second.empty())
            keys[entry.first] = trimmedValue(entry.second.data());
    }
    return keys;
}

}  // namespace

std::string nearestKey(const std::string& unknown, const std::vector<std::string>& known)
{
    // A slip of a few characters, or of case only.
    const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, unknown.size() / 3));
    // The allowance is a third of the unknown name's length, held between 1 and 3: a name of 4
    // letters may differ by 1, one of 10 by 3, and one of 30 still by 3.
    std::string nearest;
    // Starting one above the allowance lets the strict comparison accept a distance equal to it.
    // On a tie the name listed first wins.
    std::size_t best = allowed + 1;
    for (const std::string& name : known) {
        const std::size_t distance = editDistance(unknown, name);
        if (distance < best) {
            best = distance;
            nearest = name;
        }
    }
    return nearest;
}

std::vector<std::string> changedKeys(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after)
{
    std::set<std::string> changed;
    for (const auto& entry : before) {
        auto now = after.find(entry.first);
        if (now == after.end() || now->second != entry.second)
            changed.insert(entry.first);
    }
    // The first loop found changed and removed keys, so only added ones are left to find.
    for (const auto& entry : after) {
        if (before.count(entry.first) == 0)
            changed.insert(entry.first);
    }
    return std::vector<std::string>(changed.begin(), changed.end());
}

StoreVerdict examineLookup(const ConfigLookup& lookup, const std::map<std::string, std::string>& written,
                           unsigned short defaultPort, const std::string& domainStem)
{
    StoreVerdict verdict;
    verdict.written = written;
    std::set<std::string> asked;
    std::set<std::string> leftOut;
    bool storeFailed = false;
    // A refused key reads as absent from then on, so the reader can get past it. It is still
    // recorded as asked, which keeps it from being reported as unknown too.
    const ConfigLookup reading = [&](const std::string& key, std::string& value) {
        asked.insert(key);
        if (leftOut.count(key) != 0)
            return static_cast<int>(IKeyStorage::NotFound);
        const int rc = lookup(key, value);
        if (rc != IKeyStorage::Ok && rc != IKeyStorage::NotFound)
            storeFailed = true;
        return rc;
    };
    // Reads until nothing more is refused; true when the last reading
    // took every key.
    auto readEvery = [&](const std::function<bool(std::string&)>& read) {
        // With two bad keys, the first pass names one, the second hides it and names the other,
        // and the third succeeds, leaving two errors.
        for (;;) {
            std::string error;
            if (read(error))
                return true;
            verdict.errors.push_back(error);
            const std::string key = keyNamedIn(error);
            // Gives up when another pass could not get further: the store fails, the error names
            // no key, or the key named was already hidden. Without the last test the loop would
            // never end.
            if (storeFailed || key.empty() || !leftOut.insert(key).second)
                return false;
        }
    };

    // Each pass starts from a fresh config, so nothing from a refused reading carries over, and
    // the verdict receives only one that was accepted.
    readEvery([&](std::string& error) {
        ServiceConfig config;
        config.listeningPort = defaultPort;
        if (!readServiceConfig(reading, config, error))
            return false;
        verdict.service = config;
        return true;
    });
    if (storeFailed)
        return verdict;
    // The hidden keys carry over from the service's reading, so a key used by both readers is not
    // reported twice.
    readEvery([&](std::string& error) {
        federation::FederationConfig config;
        if (!federation::readFederationConfig(reading, domainStem, config, error))
            return false;
        verdict.federation = config;
        return true;
    });
    if (storeFailed)
        return verdict;

    // Holds others' keys as well as those asked for, while verdict.known takes only the latter.
    // The substr below relies on each key asked for beginning with the prefix.
    std::vector<std::string> known(std::begin(kKeysOfOthers), std::end(kKeysOfOthers));
    for (const std::string& key : asked) {
        known.push_back(key.substr(kKeyPrefix.size()));
        verdict.known.insert(known.back());
    }
    for (const auto& entry : written) {
        // This comparison is exact, so a known key written in another case is reported too, with
        // the proper spelling suggested.
        if (std::find(known.begin(), known.end(), entry.first) != known.end())
            continue;
        std::string warning = "configuration key " + kKeyPrefix + entry.first + " is unknown and ignored";
        const std::string nearest = nearestKey(entry.first, known);
        if (!nearest.empty())
            warning += " (did you mean " + nearest + "?)";
        verdict.warnings.push_back(warning);
    }
    return verdict;
}

StoreVerdict examineStore(const std::string& domain)
{
    DefaultConfigurationManager store(domain);
    // The file is read for its key names only once the store is known to
    // be one the service may use.
    std::string probe;
    // Only the return code matters. NotFound is as good as Ok, because it shows the store could be
    // read and merely lacks this key.
    const int usable = store.getValue(kKeyPrefix + "ListeningPort", probe);
    const std::map<std::string, std::string> written =
        usable == IKeyStorage::Ok || usable == IKeyStorage::NotFound ? writtenKeys(store.storePath())
                                                                      : std::map<std::string, std::string>();
    // The store says in words why it cannot be used (a line it cannot
    // read, a folder others may write); that beats its error number.
    std::string reason;
    StoreVerdict verdict = examineLookup(
        [&store, &reason](const std::string& key, std::string& value) {
            std::string why;
            const int rc = store.getValue(key, value, why);
            // Keeps the first explanation only; later lookups may fail again.
            if (rc != IKeyStorage::Ok && rc != IKeyStorage::NotFound && reason.empty())
                reason = why;
            return rc;
        },
        written, static_cast<unsigned short>(DefaultConfigurationManager::defaultPort(domain)),
        ombrix::domainFileStem(domain));
    if (!reason.empty()) {
        verdict.errors.assign(1, "cannot use the configuration store: " + reason);
        verdict.warnings.clear();
        return verdict;
    }
    std::string error;
    // Checked only for a usable verdict, because otherwise verdict.service may still hold defaults
    // and not the store's LogFile.
    if (verdict.usable() && !verdict.service.logFile.empty() && !Logger::checkFile(verdict.service.logFile, error))
        verdict.errors.push_back("configuration key " + kKeyPrefix + "LogFile cannot be used: " + error);
    return verdict;
}

}  // namespace service
}  // namespace relaygate
