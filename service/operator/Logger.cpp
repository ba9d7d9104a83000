#include "Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

namespace relaygate {
namespace service {

namespace {

const char* const kLevelNames[] = {"error", "warning", "info", "debug"};
const int kJournalPriorities[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};

// Keeps one event on one line whatever the text holds, and writes control
// bytes (a client's topic may hold any) as \xNN, so a line cannot move the
// cursor of the terminal it is shown on or ring its bell.
std::string oneLine(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 0xf];
        } else {
            line += c;
        }
    }
    return line;
}

// The directory part of an absolute path and the name in it.
void splitPath(const std::string& path, std::string& directory, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// The directory of an absolute log file path, opened, with the file's name
// in it; -1 and a reason when the directory cannot be used.
int openLogDirectory(const std::string& path, std::string& name, std::string& error)
{
    std::string directory;
    splitPath(path, directory, name);
    if (name.empty()) {
        error = "the log file " + path + " names no file";
        return -1;
    }
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        error = "cannot open the log file's directory " + directory + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Whoever may add names to the directory can place the file or its
    // rotated name first (and, in a sticky one, keep it there): so it must
    // be ours, or root's and writable by no one else.
    const bool ours = info.st_uid == ::geteuid();
    const bool closedRoot = info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!ours && !closedRoot) {
        ::close(fd);
        error = "the log file's directory " + directory +
                " is not this user's and others may write to it; put LogFile in a directory of this user";
        return -1;
    }
    return fd;
}

}  // namespace

bool parseLogLevel(const std::string& text, LogLevel& level)
{
    for (int i = 0; i < 4; ++i) {
        if (text == kLevelNames[i]) {
            level = static_cast<LogLevel>(i);
            return true;
        }
    }
    return false;
}

const char* logLevelName(LogLevel level)
{
    return kLevelNames[static_cast<int>(level)];
}

Logger::Logger()
    : m_level(LogLevel::Info), m_target(Target::Stderr), m_fd(STDERR_FILENO), m_written(0),
      m_maxFileBytes(kMaxFileBytes)
{
}

Logger::~Logger()
{
    closeOwned();
}

void Logger::closeOwned()
{
    if (m_target == Target::File && m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void Logger::setLevel(LogLevel level)
{
    m_level.store(level, std::memory_order_relaxed);
}

bool Logger::checkFile(const std::string& path, std::string& error)
{
    std::string name;
    const int directory = openLogDirectory(path, name, error);
    if (directory < 0)
        return false;
    bool usable = false;
    const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        struct stat info;
        usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
        if (!usable)
            error = "the log file " + path + " is not a regular file of this user";
        ::close(fd);
    } else if (errno == ENOENT) {
        usable = ::faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) == 0;
        if (!usable)
            error = "cannot open log file " + path + ": " + std::strerror(errno);
    } else {
        error = "cannot open log file " + path + ": " + std::strerror(errno);
    }
    ::close(directory);
    return usable;
}

bool Logger::adoptLocked(int fd, std::string& error)
{
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        error = "the log file " + m_path + " is not a regular file of this user";
        return false;
    }
    closeOwned();
    m_target = Target::File;
    m_fd = fd;
    m_written = static_cast<std::size_t>(info.st_size);
    return true;
}

bool Logger::openLocked(std::string& error)
{
    std::string name;
    int directory = openLogDirectory(m_path, name, error);
    if (directory < 0)
        return false;
    int fd = ::openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int openError = errno;
    ::close(directory);
    if (fd < 0) {
        error = "cannot open log file " + m_path + ": " + std::strerror(openError);
        return false;
    }
    return adoptLocked(fd, error);
}

bool Logger::openFile(const std::string& path, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
    return openLocked(error);
}

bool Logger::reopen(std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_target != Target::File)
        return true;
    return openLocked(error);
}

void Logger::rotateLocked()
{
    // One old file is kept; the next rotation replaces it.  Only this user
    // (or root) can add names to the directory, so the rename replaces
    // whatever "<file>.1" is without following it, and the new file is
    // created exclusively: it is never one that someone placed.
    std::string name;
    std::string ignored;
    int directory = openLogDirectory(m_path, name, ignored);
    if (directory >= 0) {
        const std::string old = name + ".1";
        int fd = -1;
        if (::renameat(directory, name.c_str(), directory, old.c_str()) == 0) {
            for (int attempt = 0; fd < 0 && attempt < 2; ++attempt) {
                fd = ::openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              0600);
                if (fd < 0 && errno == EEXIST)
                    ::unlinkat(directory, name.c_str(), 0);
            }
        }
        ::close(directory);
        if (fd >= 0 && adoptLocked(fd, ignored))
            return;
    }
    m_written = 0;   // cannot rotate: go on appending rather than lose lines
}

void Logger::setMaxFileBytes(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxFileBytes = bytes;
}

void Logger::useJournal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeOwned();
    m_target = Target::Journal;
}

void Logger::discard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeOwned();
    m_target = Target::Nowhere;
}

void Logger::useStderr()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeOwned();
    m_target = Target::Stderr;
    m_fd = STDERR_FILENO;
}

bool Logger::stderrIsJournal()
{
    // systemd names the stream it connected to standard error.
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info;
    if (stream == nullptr || ::fstat(STDERR_FILENO, &info) != 0)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    return device == static_cast<unsigned long long>(info.st_dev) &&
           inode == static_cast<unsigned long long>(info.st_ino);
}

std::string Logger::destination() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (m_target) {
    case Target::Stderr:
        return "standard error";
    case Target::File:
        return m_path;
    case Target::Journal:
        return "the systemd journal";
    case Target::Nowhere:
        break;
    }
    return "nowhere";
}

bool Logger::enabled(LogLevel level) const
{
    if (level > m_level.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_target != Target::Nowhere && level <= m_level;
}

void Logger::log(LogLevel level, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_target == Target::Nowhere || level > m_level.load(std::memory_order_relaxed))
        return;
    if (m_target == Target::Journal) {
        sd_journal_print(kJournalPriorities[static_cast<int>(level)], "%s", oneLine(text).c_str());
        return;
    }
    if (m_fd < 0)
        return;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line;
    line.reserve(text.size() + 64);
    line += stamp;
    line += " relaygated[";
    line += std::to_string(::getpid());
    line += "] ";
    line += logLevelName(level);
    line += ": ";
    line += oneLine(text);
    line += '\n';
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (m_target == Target::File) {
        m_written += line.size();
        if (m_written > m_maxFileBytes)
            rotateLocked();
    }
}

}  // namespace service
}  // namespace relaygate
