/*
 * Finds, creates and reads the INI file behind one domain's settings. A lookup runs a fixed chain
 * of domain and key syntax, config dir, file, parse, section and key, and the first step that
 * fails decides the error code and the reason. Creation selects the default instance first, then
 * checks the folder, makes what is missing and puts a finished file into place. An object holds
 * nothing but its domain name, so nothing read is kept between lookups and an edit to the file
 * shows at the next one.
 */
#include <ombrix/DefaultConfigurationManager.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "DefaultInstance.h"

namespace {

// The default domain gets 20000 to 29999 and named ones 30000 to 31999, so the two ranges cannot
// overlap. For uid 12345 the default domain gives 20000 + 2345 = 22345.
const unsigned int kDefaultDomainPortBase = 20000;
const unsigned int kDefaultDomainPortSpan = 10000;
const unsigned int kNamedDomainPortBase = 30000;
const unsigned int kNamedDomainPortSpan = 2000;

std::string defaultsText(const std::string& domain)
{
    return "[Relaygate]\nListeningPort=" + std::to_string(DefaultConfigurationManager::defaultPort(domain)) + "\n";
}

// Owned by the user or by root, and not writable by group or others.
bool trusted(const struct stat& st)
{
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string distrust(const std::string& what, const std::string& path, const struct stat& st)
{
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "the " + what + " " + path + " belongs to another user";
    return "the " + what + " " + path + " is writable by other users";
}

// The config dir of a store, as a lookup needs it: NotFound when it is
// missing, Untrusted when another user could have changed what is in it.
IKeyStorage::Error checkDirectory(const std::string& dir, std::string& reason)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        // A missing dir leaves reason untouched: getValue words that case itself, naming the
        // store's path, and createDefaultInstance goes on to make the dir.
        if (errno == ENOENT)
            return IKeyStorage::NotFound;
        reason = "cannot examine the config dir " + dir + ": " + std::strerror(errno);
        return IKeyStorage::Unreadable;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = "the config dir " + dir + " is not a directory";
        return IKeyStorage::Unreadable;
    }
    if (!trusted(st)) {
        reason = distrust("config dir", dir, st);
        return IKeyStorage::Untrusted;
    }
    return IKeyStorage::Ok;
}

// A store is a small hand-edited file; anything bigger is not one.
const off_t kMaxStoreSize = 1024 * 1024;

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string DefaultConfigurationManager::homeDirectory()
{
    std::string home = environmentValue("HOME");
    if (!home.empty())
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, hence the fallback size. The strings of
    // entry live in this buffer, so pw_dir is copied into the returned string before the buffer
    // goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return std::string();
}

namespace {

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // write may take fewer bytes than asked: if 20 of 32 bytes go out, data moves on by 20 and
        // the loop writes the other 12.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// mkdir -p with mode 0700 for every folder it makes; existing folders are
// left as they are.
bool makeDirectories(const std::string& dir)
{
    // For /a/b the prefixes are /a and then /a/b; starting at 1 skips the empty prefix before a
    // leading slash.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    // EEXIST above is also what mkdir reports for a plain file of that name, so the end result is
    // checked to be a folder.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the defaults into a private file first and links it into place, so
// that no reader ever sees a half-written store and an existing one always
// wins a race.
// Created when this call made the file, Ok when another creator was first.
IKeyStorage::Error createDefaultsFile(const std::string& dir, const std::string& path, const std::string& defaults)
{
    std::string temporary = dir + "/.defaults.XXXXXX";
    // mkostemp replaces the X's in place, so temporary holds the real name for link and unlink
    // below, and the file is created with mode 0600. It sits in the store's own folder because a
    // hard link cannot cross file systems.
    int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return IKeyStorage::Unwritable;
    bool written = writeAll(fd, defaults.data(), defaults.size());
    // close stands first so that the descriptor is released even after a failed write, and its own
    // error counts as a failed write too.
    written = (::close(fd) == 0) && written;
    IKeyStorage::Error result = IKeyStorage::Unwritable;
    if (written) {
        if (::link(temporary.c_str(), path.c_str()) == 0) {
            result = IKeyStorage::Created;
        } else if (errno == EEXIST) {
            result = IKeyStorage::Ok;
        } else {
            // File systems without hard links: exclusive creation instead.
            int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out < 0) {
                if (errno == EEXIST)
                    result = IKeyStorage::Ok;
            } else {
                bool ok = writeAll(out, defaults.data(), defaults.size());
                ok = (::close(out) == 0) && ok;
                if (ok)
                    result = IKeyStorage::Created;
            }
        }
    }
    ::unlink(temporary.c_str());
    return result;
}

IKeyStorage::Error readStore(const std::string& path, std::string& content, std::string& reason)
{
    // O_NONBLOCK: a FIFO planted in place of the store must not hang us.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            reason = "the configuration store " + path + " does not exist";
            return IKeyStorage::NotFound;
        }
        reason = "cannot open the configuration store " + path + ": " + std::strerror(errno);
        return IKeyStorage::Unreadable;
    }
    struct stat st;
    // The tests look at the open descriptor, so they hold for the very file that is read below,
    // even if the path comes to name another one meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStoreSize) {
        ::close(fd);
        reason = "the configuration store " + path + " is not a regular file of at most 1 MiB";
        return IKeyStorage::Unreadable;
    }
    if (!trusted(st)) {
        ::close(fd);
        reason = distrust("configuration store", path, st);
        return IKeyStorage::Untrusted;
    }
    std::string data;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The message is built before close, which may change errno.
            reason = "cannot read the configuration store " + path + ": " + std::strerror(errno);
            ::close(fd);
            return IKeyStorage::Unreadable;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after fstat, so the limit is applied again to what was really read.
        if (data.size() > static_cast<std::size_t>(kMaxStoreSize)) {
            ::close(fd);
            reason = "the configuration store " + path + " is larger than 1 MiB";
            return IKeyStorage::Unreadable;
        }
    }
    ::close(fd);
    content.swap(data);
    return IKeyStorage::Ok;
}

}  // namespace

IKeyStorage::Error DefaultConfigurationManager::createDefaultInstance(const std::string& domain)
{
    // A refused domain still becomes the default store, so that lookups
    // fail instead of silently reading another domain's store.
    ombrix::detail::selectDefaultInstance(domain);
    if (!isPlainDomainName(domain))
        return IKeyStorage::InvalidDomain;

    const std::string dir = configDirectory();
    if (dir.empty())
        return IKeyStorage::Unwritable;
    const std::string path = DefaultConfigurationManager(domain).storePath();

    std::string reason;
    if (checkDirectory(dir, reason) == IKeyStorage::Untrusted)
        return IKeyStorage::Untrusted;
    struct stat st;
    // lstat does not follow links, so even a dangling symlink counts as an existing store. The
    // file's own trust and syntax are left to getValue.
    if (::lstat(path.c_str(), &st) == 0)
        return IKeyStorage::Ok;
    if (!makeDirectories(dir))
        return IKeyStorage::Unwritable;
    // makeDirectories accepts folders it did not create, so the dir is tested again before
    // anything is written into it.
    if (checkDirectory(dir, reason) != IKeyStorage::Ok)
        return IKeyStorage::Untrusted;
    return createDefaultsFile(dir, path, defaultsText(domain));
}

unsigned int DefaultConfigurationManager::defaultPort(const std::string& domain)
{
    return defaultPort(domain, ::geteuid());
}

unsigned int DefaultConfigurationManager::defaultPort(const std::string& domain, uid_t uid)
{
    // The unnamed domain and the one named "default" share default.ini.
    if (domain.empty() || domain == "default")
        return kDefaultDomainPortBase + static_cast<unsigned int>(uid % kDefaultDomainPortSpan);
    const std::string key = std::to_string(uid) + "/" + domain;
    // FNV-1a mixes in each byte before multiplying, and uint32_t wraps modulo 2^32, so a key gives
    // the same port on any platform. The cast keeps bytes above 127 from being sign-extended where
    // char is signed.
    std::uint32_t hash = 2166136261u;
    for (char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return kNamedDomainPortBase + hash % kNamedDomainPortSpan;
}

DefaultConfigurationManager::DefaultConfigurationManager(const std::string& domain) : m_domain(domain) {}

DefaultConfigurationManager::~DefaultConfigurationManager() = default;

int DefaultConfigurationManager::getValue(const std::string& key, std::string& value)
{
    std::string ignored;
    return getValue(key, value, ignored);
}

// value is written only on success, so whatever the caller put there survives a failed lookup.
int DefaultConfigurationManager::getValue(const std::string& key, std::string& value, std::string& reason)
{
    if (!isPlainDomainName(m_domain)) {
        reason = "the domain \"" + m_domain + "\" is not a plain name";
        return IKeyStorage::InvalidDomain;
    }
    const std::size_t slash = key.find('/');
    // Relaygate/ListeningPort splits at index 9; /Port, Relaygate/ and A/B/C are refused, since
    // exactly one slash with text on both sides is needed.
    if (slash == std::string::npos || slash == 0 || slash + 1 == key.size() ||
        key.find('/', slash + 1) != std::string::npos) {
        reason = "\"" + key + "\" is not a Section/Name key";
        return IKeyStorage::InvalidKey;
    }
    const std::string section = key.substr(0, slash);
    const std::string name = key.substr(slash + 1);

    const std::string dir = configDirectory();
    const std::string path = storePath();
    if (dir.empty() || path.empty()) {
        reason = "there is no config dir: neither RELAYGATE_CONFIG_DIR, XDG_CONFIG_HOME nor a home folder is known";
        return IKeyStorage::NotFound;
    }
    IKeyStorage::Error checked = checkDirectory(dir, reason);
    if (checked == IKeyStorage::NotFound) {
        reason = "the configuration store " + path + " does not exist";
        return checked;
    }
    if (checked != IKeyStorage::Ok)
        return checked;
    std::string content;
    IKeyStorage::Error read = readStore(path, content, reason);
    if (read != IKeyStorage::Ok)
        return read;

    boost::property_tree::ptree tree;
    // The text already checked by readStore is parsed, rather than the path opened a second time.
    // ini_parser_error derives from ptree_error, so it has to be caught first or the line number
    // would be lost.
    try {
        std::istringstream stream(content);
        boost::property_tree::ini_parser::read_ini(stream, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        reason = "the configuration store " + path + " cannot be read: line " + std::to_string(e.line()) + ": " +
                 e.message();
        return IKeyStorage::Unreadable;
    } catch (const boost::property_tree::ptree_error& e) {
        reason = "the configuration store " + path + " cannot be read: " + e.what();
        return IKeyStorage::Unreadable;
    }
    // find() rather than get(): section and key names may hold '.', which
    // get() would take as a path separator.
    auto sectionNode = tree.find(section);
    if (sectionNode == tree.not_found()) {
        reason = "the configuration store " + path + " has no section [" + section + "]";
        return IKeyStorage::NotFound;
    }
    auto keyNode = sectionNode->second.find(name);
    // empty() asks whether the node has children, not whether its value is blank: a line such as
    // Port= is found and gives an empty value with Ok.
    if (keyNode == sectionNode->second.not_found() || !keyNode->second.empty()) {
        reason = "the configuration store " + path + " has no key " + name + " in [" + section + "]";
        return IKeyStorage::NotFound;
    }
    value = keyNode->second.data();
    return IKeyStorage::Ok;
}

std::string DefaultConfigurationManager::storePath() const
{
    if (!isPlainDomainName(m_domain))
        return std::string();
    const std::string dir = configDirectory();
    if (dir.empty())
        return std::string();
    // The empty domain and the one named default both map to default.ini, and plain names hold no
    // slash, so the path stays directly inside dir.
    return dir + "/" + (m_domain.empty() ? std::string("default") : m_domain) + ".ini";
}

std::string DefaultConfigurationManager::configDirectory()
{
    // This variable is taken as given, even when relative, and gets no subfolder: /srv/cfg here
    // means /srv/cfg itself, while in XDG_CONFIG_HOME it leads to /srv/cfg/relaygate.
    std::string dir = environmentValue("RELAYGATE_CONFIG_DIR");
    if (!dir.empty())
        return dir;
    // XDG asks for relative values to be ignored.
    std::string xdg = environmentValue("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/')
        return xdg + "/relaygate";
    std::string home = homeDirectory();
    if (home.empty())
        return std::string();
    return home + "/.config/relaygate";
}

bool DefaultConfigurationManager::isPlainDomainName(const std::string& domain)
{
    if (domain.empty())
        return true;
    // This also rules out "." and "..", and keeps store names apart from the .defaults
    // temporaries.
    if (domain.front() == '.')
        return false;
    for (char c : domain) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}
