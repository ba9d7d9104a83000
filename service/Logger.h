#ifndef RELAYGATED_LOGGER_H
#define RELAYGATED_LOGGER_H

#include <mutex>
#include <string>

namespace relaygate {
namespace service {

enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// "error", "warning", "info" or "debug"; false for anything else.
bool parseLogLevel(const std::string& text, LogLevel& level);
const char* logLevelName(LogLevel level);

// One line per event, written with a single write(2) so that lines from
// several threads never interleave.  Callers must never pass a token, a
// challenge secret or a payload.
class Logger {
public:
    Logger();
    ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void setLevel(LogLevel level);
    // Appends to the file (created 0600).  False and a reason on failure.
    bool openFile(const std::string& path, std::string& error);
    // Stops writing anywhere (a daemon without a log file).
    void discard();
    // Writes to standard error again (the default).
    void useStderr();

    bool enabled(LogLevel level) const;
    void log(LogLevel level, const std::string& text);

    void error(const std::string& text) { log(LogLevel::Error, text); }
    void warning(const std::string& text) { log(LogLevel::Warning, text); }
    void info(const std::string& text) { log(LogLevel::Info, text); }
    void debug(const std::string& text) { log(LogLevel::Debug, text); }

private:
    void closeOwned();

    mutable std::mutex m_mutex;
    LogLevel m_level;
    int m_fd;
    bool m_ownsFd;
};

}  // namespace service
}  // namespace relaygate

#endif
