/*
 * Writes log events as single lines, stamped with UTC time, process id and level, to one
 * descriptor: standard error at first, later a file or nothing. One mutex guards the level, the
 * descriptor and the flag saying whether it is ours to close, so switching targets cannot cut into
 * a line being written.
 */
#include "Logger.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace relaygate {
namespace service {

namespace {

// Indexed by the values of LogLevel, so order and count must match the enum and the loop in
// parseLogLevel().
const char* const kLevelNames[] = {"error", "warning", "info", "debug"};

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

Logger::Logger() : m_level(LogLevel::Info), m_fd(STDERR_FILENO), m_ownsFd(false) {}

Logger::~Logger()
{
    closeOwned();
}

// Takes no lock itself: callers that switch targets already hold m_mutex, which is not recursive.
// They must then set m_fd, which still holds the old number.
void Logger::closeOwned()
{
    if (m_ownsFd && m_fd >= 0)
        ::close(m_fd);
    m_ownsFd = false;
}

void Logger::setLevel(LogLevel level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_level = level;
}

bool Logger::openFile(const std::string& path, std::string& error)
{
    // Opened before the current target is touched, so a failure leaves logging as it was.
    // O_NOFOLLOW refuses a path whose last component is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open log file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    closeOwned();
    m_fd = fd;
    m_ownsFd = true;
    return true;
}

void Logger::discard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeOwned();
    m_fd = -1;
}

void Logger::useStderr()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeOwned();
    m_fd = STDERR_FILENO;
}

bool Logger::enabled(LogLevel level) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Lower values are more severe: at Info (2), Warning (1) passes and Debug (3) does not.
    return m_fd >= 0 && level <= m_level;
}

void Logger::log(LogLevel level, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || level > m_level)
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
    // Keep one event on one line whatever the text holds.
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    const char* data = line.data();
    std::size_t left = line.size();
    // A short write continues with the remaining bytes and an interrupted one is retried; any
    // other failure drops the rest of the line silently.
    while (left > 0) {
        ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace service
}  // namespace relaygate
