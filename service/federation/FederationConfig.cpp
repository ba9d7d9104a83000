/*
 * Reads the federation keys from the configuration and checks them, stopping at the first bad one
 * with an error that names the key. loadFederationConfig opens the domain's store and passes it as
 * a lookup to readFederationConfig, which takes the servers, the subject prefix, the file paths
 * and the numbers in that order. Only then, and only with federation enabled, are the named files
 * opened, through checkReadableFile, keyFileProblem and, for credentials, seedProblem. Fields are
 * filled along the way, so a config is usable only after true was returned.
 */
#include "FederationConfig.h"

#include <array>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include <nats/nats.h>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/RuntimeDirectory.h>

#include "SubjectCodec.h"

namespace relaygate {
namespace federation {

namespace {

constexpr std::size_t kMaxServers = 32;
constexpr unsigned long kMinBufferBytes = 1024;
constexpr unsigned long kMaxBufferBytes = 1UL << 30;
constexpr unsigned long kMinReconnectWaitMillis = 10;
constexpr unsigned long kMaxReconnectWaitMillis = 600000;

bool isHostCharacter(char c)
{
    // The cast matters: isalnum is undefined for the negative values that a signed char gives for
    // bytes above 0x7f.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// "nats://host[:port]" or "tls://host[:port]"; host a name, an IPv4
// address or a bracketed IPv6 address.  Why not, in `reason`.
bool checkServerUrl(const std::string& url, std::string& reason)
{
    std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        reason = "expected nats://host:port or tls://host:port";
        return false;
    }
    const std::string scheme = url.substr(0, schemeEnd);
    if (scheme != "nats" && scheme != "tls") {
        reason = "the scheme must be nats or tls";
        return false;
    }
    const std::string authority = url.substr(schemeEnd + 3);
    // Tested before the host is taken apart, so the operator is pointed to the credentials key
    // instead of reading about a bad host character or port.
    if (authority.find('@') != std::string::npos) {
        reason = "user names and passwords do not belong in the server list (use FederationCredentials)";
        return false;
    }
    std::string host;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        // A closing bracket at index 1 means "[]", an address with nothing in it.
        if (close == std::string::npos || close == 1) {
            reason = "an IPv6 address must be written in brackets";
            return false;
        }
        // For "[::1]:4222" the bracket closes at 4: the host is the three characters "::1", the
        // rest is ":4222" and the port "4222".
        host = authority.substr(1, close - 1);
        // Checks the characters, not the structure of the address; dots are let through for an
        // address with an IPv4 tail.
        for (char c : host) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
                reason = "the IPv6 address is not valid";
                return false;
            }
        }
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                reason = "expected a port after the address";
                return false;
            }
            port = rest.substr(1);
            if (port.empty()) {
                reason = "the port is empty";
                return false;
            }
        }
    } else {
        // Without a colon rfind gives npos, and substr then takes the whole authority as the host.
        // An IPv6 address without brackets fails further down: "::1:4222" splits into host "::1"
        // and port "4222", and a colon is no host character.
        std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) {
                reason = "the port is empty";
                return false;
            }
        }
        if (host.empty()) {
            reason = "the host is missing";
            return false;
        }
        for (char c : host) {
            if (!isHostCharacter(c)) {
                reason = "the host holds a character that no host name has";
                return false;
            }
        }
    }
    unsigned long number = 0;
    // An empty port here means that none was written, since a colon with nothing after it was
    // refused above. The parsed number is not kept; the URL goes on as text.
    if (!port.empty() && !service::parseWholeNumber(port, 1, 65535, number)) {
        reason = "the port must be a whole number from 1 to 65535";
        return false;
    }
    return true;
}

// Larger than any certificate bundle or credentials file in use.
constexpr std::size_t kMaxKeyFileBytes = 4u << 20;

// The first line that starts with `start` (blanks around it cut off);
// empty when there is none.
std::string lineStarting(const std::string& content, const std::string& start)
{
    for (std::size_t at = 0; at < content.size();) {
        // Line feeds are not among the skipped characters, so on an empty line `first` stops at
        // that line's own end and the next line is not taken for this one.
        std::size_t first = content.find_first_not_of(" \t\r", at);
        std::size_t end = content.find('\n', at);
        if (first != std::string::npos && content.compare(first, start.size(), start) == 0) {
            std::string line = content.substr(first, end == std::string::npos ? std::string::npos : end - first);
            // Removes the CR of a file with CR LF line ends, which would otherwise become part of
            // the seed handed to the client.
            line.erase(line.find_last_not_of(" \t\r") + 1);
            return line;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return std::string();
}

// Why the NATS client cannot sign with this seed (a bad checksum, a bad
// encoding), or empty when it can.  The client itself reads the seed only
// when a server asks it to sign, which would be the first connection.
std::string seedProblem(const std::string& seed)
{
    unsigned char* signature = nullptr;
    int length = 0;
    if (nats_Open(-1) != NATS_OK)
        return std::string();   // the connection will say it
    // What is signed does not matter, only whether signing works. The library allocates the
    // signature, so it is freed here; after a failure the pointer may still be null, which free
    // accepts.
    const natsStatus s = nats_Sign(seed.c_str(), "relaygated", &signature, &length);
    std::free(signature);
    if (s == NATS_OK)
        return std::string();
    // The null check is needed because a std::string cannot be built from a null pointer.
    std::string detail = nats_GetLastError(nullptr) != nullptr ? nats_GetLastError(nullptr) : "";
    // Cuts off the source place the client puts first: in "(a.c:7): bad" the mark is found at 6,
    // nine characters go and "bad" remains.
    const std::size_t place = detail.find("): ");
    if (!detail.empty() && detail[0] == '(' && place != std::string::npos)
        detail.erase(0, place + 3);
    return detail.empty() ? natsStatus_GetText(s) : detail;
}

// What is wrong with what a key's file holds, so that a file the NATS
// client would refuse only when it connects is named at start (and by
// --check); empty when it looks usable.
std::string keyFileProblem(const std::string& key, const std::string& content)
{
    // Comes before the checks by key, so a file of nothing but white space is called empty and not
    // said to lack a certificate or a key.
    if (content.find_first_not_of(" \t\r\n") == std::string::npos)
        return "is empty";
    if (key == "FederationCredentials") {
        if (content.find("-----BEGIN NATS USER JWT-----") == std::string::npos)
            return "holds no user JWT (\"-----BEGIN NATS USER JWT-----\"), so is no NATS credentials file";
        const std::string seed = lineStarting(content, "SU");
        if (seed.empty())
            return "holds no user seed (a line starting \"SU\"), so is no NATS credentials file";
        // Needs the seed found just above, and is the one check that asks the NATS library; the
        // others only look for marker text.
        const std::string problem = seedProblem(seed);
        if (!problem.empty())
            return "holds a user seed the NATS client cannot use (" + problem + ")";
        return std::string();
    }
    // The marker leaves out the start of the line, so it fits PEM labels such as "RSA PRIVATE KEY"
    // and "EC PRIVATE KEY" as well as the plain one.
    if (key == "FederationTlsKey")
        return content.find("PRIVATE KEY-----") == std::string::npos ? "holds no PEM private key" : std::string();
    // Both remaining keys, FederationTlsCa and FederationTlsCert, name files that must hold a
    // certificate.
    return content.find("-----BEGIN CERTIFICATE-----") == std::string::npos ? "holds no PEM certificate"
                                                                            : std::string();
}

// Goes from the form of the path to the kind of file, then to reading it and last to its contents,
// so the error names the first of these that fails.
bool checkReadableFile(const std::string& key, const std::string& path, std::string& error)
{
    if (path.empty() || path[0] != '/') {
        error = "configuration key Relaygate/" + key + " must be an absolute path, not \"" + path + "\"";
        return false;
    }
    struct stat info;
    // stat follows symbolic links, so a link to a regular file passes. Directories and pipes are
    // turned away before the open, which could block on a pipe.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "configuration key Relaygate/" + key + " names a file that cannot be read (no such regular file): " + path;
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::string content;
    if (file) {
        std::array<char, 4096> chunk;
        while (content.size() < kMaxKeyFileBytes && file.read(chunk.data(), chunk.size()))
            content.append(chunk.data(), chunk.size());
        // The read that meets the end of the file fails but still leaves its bytes in the chunk. A
        // file of 5000 bytes gives 4096 in the loop and the other 904 here.
        content.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
    }
    // Meeting the end sets the fail state together with eof, so `!file` alone would refuse files
    // that were read completely. A failed open sets no eof, and a read error sets bad; both are
    // reported.
    if (!file && (!file.eof() || file.bad())) {
        error = "configuration key Relaygate/" + key + " names a file that cannot be read: " + path;
        return false;
    }
    const std::string problem = keyFileProblem(key, content);
    if (!problem.empty()) {
        error = "configuration key Relaygate/" + key + " names a file that " + problem + ": " + path;
        return false;
    }
    return true;
}

}  // namespace

bool FederationConfig::usesTls() const
{
    if (!tlsCaFile.empty() || !tlsCertFile.empty())
        return true;
    for (const std::string& server : servers) {
        if (server.compare(0, 6, "tls://") == 0)
            return true;
    }
    return false;
}

bool readFederationConfig(const service::ConfigLookup& lookup, const std::string& domainStem,
                          FederationConfig& config, std::string& error)
{
    // Binds the lookup and the error text once. `value` and `present` are shared by all the keys
    // below, so each must be used before the next fetch.
    auto fetch = [&](const char* name, std::string& value, bool& present) {
        return service::fetchConfigValue(lookup, name, value, present, error);
    };
    std::string value;
    bool present = false;

    if (!fetch("FederationServers", value, present))
        return false;
    // Drops servers from an earlier reading, so an unset or empty key leaves the list empty and
    // federation disabled.
    config.servers.clear();
    if (present && !value.empty()) {
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = value.find(',', start);
            std::string url = service::trimmedValue(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            std::string reason;
            if (url.empty()) {
                error = "configuration key Relaygate/FederationServers has an empty entry (expected a comma-separated list of nats://host:port)";
                return false;
            }
            if (!checkServerUrl(url, reason)) {
                // The entry is shown through displayableServer because one refused for its user
                // name or password would otherwise repeat them in the error.
                error = "configuration key Relaygate/FederationServers has a bad server \"" + displayableServer(url) +
                        "\": " + reason;
                return false;
            }
            config.servers.push_back(url);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        if (config.servers.size() > kMaxServers) {
            error = "configuration key Relaygate/FederationServers names more than " + std::to_string(kMaxServers) +
                    " servers";
            return false;
        }
    }
    // Federation has no switch of its own, it follows from the list. The remaining keys are still
    // checked when it is disabled, but their files are not opened.
    config.enabled = !config.servers.empty();

    // Sets the default before the key is read, so an unset or empty FederationSubjectPrefix keeps
    // it. The stem passes through topicToken, while a configured prefix is taken as written once
    // isValidSubjectPrefix accepts it.
    config.subjectPrefix = "relaygate." + topicToken(domainStem.empty() ? std::string("default") : domainStem);
    if (!fetch("FederationSubjectPrefix", value, present))
        return false;
    if (present && !value.empty()) {
        if (!isValidSubjectPrefix(value)) {
            error = "configuration key Relaygate/FederationSubjectPrefix has a bad value \"" + value +
                    "\" (expected dot-separated NATS subject tokens without white space or wildcards, at most 256 bytes)";
            return false;
        }
        config.subjectPrefix = value;
    }

    // Ties a key to the field it fills, so that one table serves both the path check here and the
    // reading of the files at the end. The slots point into `config`.
    struct FileKey {
        const char* name;
        std::string* slot;
    };
    const FileKey files[] = {{"FederationCredentials", &config.credentialsFile},
                             {"FederationTlsCa", &config.tlsCaFile},
                             {"FederationTlsCert", &config.tlsCertFile},
                             {"FederationTlsKey", &config.tlsKeyFile}};
    for (const FileKey& key : files) {
        if (!fetch(key.name, value, present))
            return false;
        // Cleared before the key is skipped, so an unset path ends up empty. The numeric keys
        // further down differ: unset, they keep the value the config came with.
        key.slot->clear();
        if (!present || value.empty())
            continue;
        if (value[0] != '/') {
            error = std::string("configuration key Relaygate/") + key.name + " must be an absolute path, not \"" +
                    value + "\"";
            return false;
        }
        *key.slot = value;
    }
    // True when exactly one of the two is set; both or neither is fine.
    if (config.tlsCertFile.empty() != config.tlsKeyFile.empty()) {
        error = config.tlsCertFile.empty()
                    ? "configuration key Relaygate/FederationTlsKey is set without Relaygate/FederationTlsCert: a "
                      "client certificate needs both"
                    : "configuration key Relaygate/FederationTlsCert is set without Relaygate/FederationTlsKey: a "
                      "client certificate needs both";
        return false;
    }

    // One row for each numeric key. The bounds serve both the parsing and the error text, so the
    // two cannot drift apart.
    struct NumericKey {
        const char* name;
        unsigned long min;
        unsigned long max;
        unsigned long* slot;
    };
    // The table needs slots of one type, while several fields are unsigned int, so the numbers go
    // through these locals. They start from the config's current values, which an unset key leaves
    // in place.
    unsigned long bufferBytes = config.bufferBytes;
    unsigned long reconnectWait = config.reconnectWaitMillis;
    unsigned long pingInterval = config.pingIntervalMillis;
    unsigned long maxPingsOut = config.maxPingsOut;
    unsigned long subscribeWait = config.subscribeWaitMillis;
    unsigned long failBack = config.failBackMillis;
    unsigned long resendDelay = config.resendDelayMillis;
    unsigned long pendingMessages = config.pendingMessages;
    unsigned long pendingBytes = config.pendingBytes;
    unsigned long sequenceAnnounce = config.sequenceAnnounceMillis;
    const NumericKey numbers[] = {
        {"FederationPingIntervalMillis", 10, 600000, &pingInterval},
        {"FederationMaxPingsOut", 1, 100, &maxPingsOut},
        {"FederationSubscribeWaitMillis", 0, 60000, &subscribeWait},
        {"FederationFailBackMillis", 0, 3600000, &failBack},
        {"FederationResendDelayMillis", 0, 600000, &resendDelay},
        {"FederationPendingMessages", 1, 1UL << 30, &pendingMessages},
        {"FederationPendingBytes", 1024, 2147483647UL, &pendingBytes},
        {"FederationSequenceAnnounceMillis", 0, 3600000, &sequenceAnnounce},
        {"FederationBufferBytes", kMinBufferBytes, kMaxBufferBytes, &bufferBytes},
        {"FederationReconnectWaitMillis", kMinReconnectWaitMillis, kMaxReconnectWaitMillis, &reconnectWait}};
    for (const NumericKey& key : numbers) {
        if (!fetch(key.name, value, present))
            return false;
        // Only an absent key is skipped. A key that is present but empty goes on to
        // parseWholeNumber, unlike an empty server list, prefix or path, which counts as unset.
        if (!present)
            continue;
        if (!service::parseWholeNumber(value, key.min, key.max, *key.slot)) {
            error = std::string("configuration key Relaygate/") + key.name + " has a bad value \"" + value +
                    "\" (expected a whole number from " + std::to_string(key.min) + " to " +
                    std::to_string(key.max) + ")";
            return false;
        }
    }
    // Copied back only after the whole table has passed, so a bad number leaves the numeric fields
    // untouched. The casts lose nothing: the largest bound among the fields cast is 1 << 30, which
    // fits 32 bits. Raising a bound beyond that needs a wider field.
    config.bufferBytes = bufferBytes;
    config.pingIntervalMillis = static_cast<unsigned int>(pingInterval);
    config.maxPingsOut = static_cast<unsigned int>(maxPingsOut);
    config.subscribeWaitMillis = static_cast<unsigned int>(subscribeWait);
    config.failBackMillis = static_cast<unsigned int>(failBack);
    config.resendDelayMillis = static_cast<unsigned int>(resendDelay);
    config.pendingMessages = static_cast<unsigned int>(pendingMessages);
    config.pendingBytes = pendingBytes;
    config.sequenceAnnounceMillis = static_cast<unsigned int>(sequenceAnnounce);
    config.reconnectWaitMillis = static_cast<unsigned int>(reconnectWait);

    // The files are read only when they will be used.
    if (config.enabled) {
        // Runs last, so a wrong number or path is reported before a file is opened. Empty slots
        // are passed over, since these keys are optional.
        for (const FileKey& key : files) {
            if (!key.slot->empty() && !checkReadableFile(key.name, *key.slot, error))
                return false;
        }
    }
    return true;
}

bool loadFederationConfig(const std::string& domain, FederationConfig& config, std::string& error)
{
    // The lookup below holds a reference to this local store, so it must not be kept beyond the
    // call.
    DefaultConfigurationManager store(domain);
    return readFederationConfig(
        [&store](const std::string& key, std::string& value) { return store.getValue(key, value); },
        ombrix::domainFileStem(domain), config, error);
}

std::string displayableServer(const std::string& url)
{
    std::size_t schemeEnd = url.find("://");
    std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    std::size_t at = url.find('@', authorityStart);
    if (at == std::string::npos)
        return url;
    return url.substr(0, authorityStart) + url.substr(at + 1);
}

}  // namespace federation
}  // namespace relaygate
