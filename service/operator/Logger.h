#ifndef RELAYGATED_LOGGER_H
#define RELAYGATED_LOGGER_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

namespace relaygate {
namespace service {

enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// "error", "warning", "info" or "debug"; false for anything else.
bool parseLogLevel(const std::string& text, LogLevel& level);
const char* logLevelName(LogLevel level);

// One line per event, to standard error, a file or the systemd journal.
// A line is written with a single write(2), so that lines never interleave.
// Callers must never pass a token, a challenge secret or a payload.
class Logger {
public:
    // A file that grows past this (by default) is moved to "<file>.1" and
    // begun anew.
    static constexpr std::size_t kMaxFileBytes = 8u << 20;

    Logger();
    ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // May change while lines are written (SIGHUP re-reads LogLevel).
    void setLevel(LogLevel level);
    LogLevel level() const { return m_level.load(std::memory_order_relaxed); }
    void setMaxFileBytes(std::size_t bytes);
    // Appends to the file (created 0600).  False and a reason on failure,
    // also when others than this user (and root) may add names to its
    // directory.
    bool openFile(const std::string& path, std::string& error);
    // What openFile would refuse, found without creating or changing
    // anything: for --check.
    static bool checkFile(const std::string& path, std::string& error);
    // Opens the file again under its name, after it was rotated away (SIGHUP).
    bool reopen(std::string& error);
    // Sends lines to the systemd journal, with their priority.
    void useJournal();
    // Stops writing anywhere.
    void discard();
    // Writes to standard error again (the default).
    void useStderr();

    // True when standard error is a stream the systemd journal reads.
    static bool stderrIsJournal();

    // Lock-free below the level, so that a call site may ask on every
    // message.
    bool enabled(LogLevel level) const;
    void log(LogLevel level, const std::string& text);

    void error(const std::string& text) { log(LogLevel::Error, text); }
    void warning(const std::string& text) { log(LogLevel::Warning, text); }
    void info(const std::string& text) { log(LogLevel::Info, text); }
    void debug(const std::string& text) { log(LogLevel::Debug, text); }

    // Where lines go now, for the start-up line and /status.
    std::string destination() const;

private:
    enum class Target { Stderr, File, Journal, Nowhere };

    void closeOwned();

    bool adoptLocked(int fd, std::string& error);
    bool openLocked(std::string& error);
    void rotateLocked();

    mutable std::mutex m_mutex;
    std::atomic<LogLevel> m_level;
    Target m_target;
    int m_fd;
    std::string m_path;
    std::size_t m_written;
    std::size_t m_maxFileBytes;
};

}  // namespace service
}  // namespace relaygate

#endif
