/*
 * Tells that a process has stopped by polling the state letter of its threads under /proc every 10
 * ms, until all show a stop or the deadline passes.
 */
#include "ProcessStop.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace relaygate {
namespace testing {

bool waitUntilStopped(pid_t pid, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
        bool allStopped = true;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // A thread name may itself hold ')' or spaces, so the last ')' is taken: in "42 (a) b)
            // T 1" the state two characters on is 'T'.
            const std::size_t end = text.rfind(')');
            const char state = end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
            allStopped = allStopped && (state == 'T' || state == 't');
        }
        // A directory that cannot be opened yields no entries and leaves allStopped true, hence
        // the test of `error`.
        if (!error && allStopped)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool stopProcess(pid_t pid, std::chrono::seconds timeout)
{
    return ::kill(pid, SIGSTOP) == 0 && waitUntilStopped(pid, timeout);
}

}  // namespace testing
}  // namespace relaygate
