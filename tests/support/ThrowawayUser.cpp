/*
 * Makes a system account for the life of one object and runs programs under it. The constructor
 * sets m_uid as its last step; after any earlier failure it stays at -1 and m_reason says why, and
 * available(), spawn() and the destructor all go by that. spawn() records every child so that the
 * destructor can kill and reap it before it removes the account.
 */
#include "ThrowawayUser.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace relaygate {
namespace testing {

namespace {

// Runs a command to its end; its exit status, or -1.
int runCommand(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // argv needs writable strings, so it points into this copy, which must stay unchanged until
    // the spawn.
    std::vector<std::string> copy = args;
    for (std::string& arg : copy)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp() returns the error number itself and does not report through errno.
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* const kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"};

}  // namespace

ThrowawayUser::ThrowawayUser() : m_uid(static_cast<uid_t>(-1))
{
    if (::geteuid() != 0) {
        m_reason = "needs root to make a second user (CI runs as root)";
        return;
    }
    std::random_device random;
    // Pid and random number keep test processes running side by side from choosing one name: pid
    // 4321 and 77 give "rgt4321x77".
    m_name = "rgt" + std::to_string(::getpid()) + "x" + std::to_string(random() % 100000);
    if (runCommand({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", m_name}) != 0) {
        m_reason = "useradd could not make the user " + m_name;
        return;
    }
    struct passwd* entry = ::getpwnam(m_name.c_str());
    if (entry == nullptr) {
        m_reason = "the new user " + m_name + " has no passwd entry";
        // Removed here because the destructor deletes the account only when m_uid was set.
        runCommand({"userdel", m_name});
        return;
    }
    m_uid = entry->pw_uid;
}

ThrowawayUser::~ThrowawayUser()
{
    for (pid_t child : m_children) {
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting reaps the child, which would otherwise remain as a zombie; a signal that
        // interrupts the wait only repeats it.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (available()) {
        // Anything the user still runs (a detached grandchild) goes too.
        runCommand({"pkill", "-KILL", "-u", m_name});
        // Comes after pkill because userdel refuses an account that still has running processes.
        runCommand({"userdel", m_name});
    }
}

pid_t ThrowawayUser::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    if (!available())
        throw std::logic_error("no throw-away user: " + m_reason);
    // "env -i" starts from an empty environment, so the program sees only the variables appended
    // below.
    std::vector<std::string> command = {"runuser", "-u", m_name, "--", "env", "-i"};
    for (const char* name : kSanitizerVariables) {
        if (const char* value = std::getenv(name))
            command.push_back(std::string(name) + "=" + value);
    }
    // The caller's entries follow the sanitizer options, so theirs wins when a name is in both.
    // The first argument without "=" is taken as the program, so argv[0] must not contain one.
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& arg : command)
        args.push_back(&arg[0]);
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Leaves the child only the three standard streams; other descriptors the test holds would
    // give the other user access to them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Covers only the start of runuser. A program that runuser or env cannot start shows in the
    // child's exit status instead.
    if (rc != 0)
        throw std::runtime_error(std::string("cannot run runuser: ") + std::strerror(rc));
    m_children.push_back(pid);
    return pid;
}

}  // namespace testing
}  // namespace relaygate
