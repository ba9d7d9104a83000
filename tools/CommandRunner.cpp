/*
 * Runs a command as a child process, feeding its stdin and collecting its stdout through two
 * pipes. runCommand builds the environment and arguments, spawns the child, closes the pipe ends
 * that belong to it, lets exchange move the data until stdout ends, and then reaps the child for
 * its status. Closing pipe ends at the right moment is what gives either side its end of file.
 */
#include "CommandRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace relaygate {
namespace tool {

namespace {

class Pipe {
public:
    // O_CLOEXEC keeps the original descriptors out of the command; the copies made by dup2 on
    // stdin and stdout do not carry the flag. A command that inherited the write end of its own
    // stdin would wait forever for end of file.
    Pipe() { ok = ::pipe2(fds, O_CLOEXEC) == 0; }
    ~Pipe() { closeRead(); closeWrite(); }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); }
    int read() const { return fds[0]; }
    int write() const { return fds[1]; }
    bool ok = false;

private:
    void closeEnd(int end)
    {
        if (fds[end] >= 0)
            ::close(fds[end]);
        // The -1 makes a second close harmless, and exchange reads it as "input finished".
        fds[end] = -1;
    }
    int fds[2] = {-1, -1};
};

// Feeds `input` and collects stdout at once, so that neither side waits on
// a full pipe.
void exchange(Pipe& in, Pipe& out, const std::string& input, std::string& output, pid_t pid,
              const std::function<bool()>& stopRequested)
{
    // How often a stop is looked for while the command runs.
    const int kStopCheckMillis = 200;
    bool stopped = false;
    std::size_t written = 0;
    if (input.empty())
        in.closeWrite();
    ::fcntl(in.write(), F_SETFL, O_NONBLOCK);
    for (;;) {
        pollfd fds[2] = {{out.read(), POLLIN, 0}, {in.write(), POLLOUT, 0}};
        // Once the input is closed, only the stdout entry is passed to poll.
        const nfds_t count = in.write() >= 0 ? 2 : 1;
        const int ready = ::poll(fds, count, kStopCheckMillis);
        if (ready < 0 && errno != EINTR)
            return;
        if (!stopped && stopRequested()) {
            ::kill(pid, SIGTERM);
            stopped = true;
        }
        // After a timeout or an interrupted poll there are no events to act on.
        if (ready <= 0)
            continue;
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // The write end is non-blocking, so a write may take only part: if 65536 of 100000
            // bytes go in, the next round sends the remaining 34464 from that offset.
            ssize_t n = ::write(in.write(), input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // A command that does not read its input has refused the rest.
            if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR))
                in.closeWrite();
        }
        // POLLHUP also leads to a read, because output may still be buffered after the command
        // closes its end; a read of 0 bytes ends the loop.
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            char buffer[64 * 1024];
            ssize_t n = ::read(out.read(), buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
    }
    // A command that closed stdout but still reads stdin needs this end of file, or the wait in
    // runCommand could hang.
    in.closeWrite();
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& variables,
                         const std::function<bool()>& stopRequested)
{
    CommandResult result;
    Pipe in, out;
    if (!in.ok || !out.ok) {
        result.error = std::strerror(errno);
        return result;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // The comparison includes the "=", so a variable "A" replaces "A=1" but leaves "AB=1" in
        // place.
        for (const auto& variable : variables)
            replaced = replaced || text.compare(0, variable.first.size() + 1, variable.first + "=") == 0;
        if (!replaced)
            environment.push_back(text);
    }
    for (const auto& variable : variables)
        environment.push_back(variable.first + "=" + variable.second);
    // These arrays point into the strings of `environment` and `copy`, which must stay unchanged
    // until the spawn. Both end with the null pointer that posix_spawnp expects.
    std::vector<char*> envp, args;
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (std::string& arg : copy)
        args.push_back(&arg[0]);
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write(), STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals survive an exec, so the mask is emptied and these signals are
    // reset; the attributes take effect only through the flags set below.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        // posix_spawnp returns the error number itself, so errno is not consulted.
        result.error = std::strerror(spawned);
        return result;
    }
    result.started = true;
    // The parent's copies must go before the exchange: an open write end here would keep stdout
    // from ever reaching end of file.
    in.closeRead();
    out.closeWrite();
    exchange(in, out, input, result.output, pid, stopRequested);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command ended by SIGTERM, signal 15, gives 143.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace tool
}  // namespace relaygate
