/*
 * Attaches strace and then perf to a list of processes, sends a batch of posts under each tool and
 * prints the head of what it wrote. Both phases go the same way: find the tool, spawn one instance
 * per target, wait for a sign that it is attached, post, interrupt the tools and print. An
 * instance that fails is kept as -1, so the other targets are still profiled. The strace instances
 * are all stopped before perf starts.
 */
#include "Profiler.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchRun.h"
#include "MonotonicClock.h"
#include "figures/PostTiming.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace relaygate {
namespace bench {

namespace {

const char kTopic[] = "bench.quiet";
constexpr unsigned int kPosts = 5000;
constexpr std::int64_t kAttachTimeoutNs = 10LL * 1000000000;
constexpr auto kAttachPoll = std::chrono::milliseconds(10);
constexpr int kHeadLines = 40;

// Gives the first executable match in PATH order, or an empty string. The directory is included
// because posix_spawn, unlike posix_spawnp, does not search PATH. Empty PATH entries are skipped.
std::string findTool(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream stream(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// Runs `args` with stdout and stderr going to `output`; -1 on failure.
pid_t spawnTool(std::vector<std::string> args, const std::string& output)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: stdout is opened on the file first, then stderr is made a copy of it.
    // Both share one file offset, so neither overwrites the other's lines. Everything from
    // descriptor 3 up is closed last.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// On SIGINT strace and perf write out what they have gathered and exit. Waiting for that exit
// means their output files are complete when the caller reads them.
void stopTool(pid_t pid)
{
    ::kill(pid, SIGINT);
    waitFor(pid);
}

pid_t tracerOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The prefix is 10 characters long, and atol skips the tab after it. The value is 0 when
        // nothing traces the process, the same as when the file cannot be read.
        if (line.compare(0, 10, "TracerPid:") == 0)
            return static_cast<pid_t>(std::atol(line.c_str() + 10));
    }
    return 0;
}

bool fileHasData(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

// The condition is tried before the first sleep, so one that already holds costs no delay. After
// that it is polled every 10 ms for about 10 s.
template <class Condition>
bool waitUntil(Condition condition)
{
    const std::int64_t deadline = nowNs() + kAttachTimeoutNs;
    while (!condition()) {
        if (nowNs() > deadline)
            return false;
        std::this_thread::sleep_for(kAttachPoll);
    }
    return true;
}

void printHead(const std::string& title, const std::string& path)
{
    std::printf("\n-- %s (%s)\n", title.c_str(), path.c_str());
    std::ifstream in(path);
    std::string line;
    int printed = 0;
    while (printed < kHeadLines && std::getline(in, line)) {
        // Trims trailing blanks. For a line of blanks only, find_last_not_of returns npos, and
        // npos + 1 wraps to 0, so the whole line is erased and then skipped below.
        line.erase(line.find_last_not_of(' ') + 1);
        // Skipped lines do not count towards kHeadLines.
        if (line.empty() || line[0] == '#')
            continue;
        std::printf("%s\n", line.c_str());
        ++printed;
    }
}

// The name becomes part of the output file names, so it has to differ between targets.
struct Target {
    const char* name;
    pid_t pid;
};

void straceTargets(BenchRun& run, const std::string& dir, const std::vector<Target>& targets)
{
    const std::string strace = findTool("strace");
    if (strace.empty()) {
        std::printf("profile: strace is not installed; no system call summary\n");
        return;
    }
    std::vector<pid_t> tracers;
    for (const Target& target : targets) {
        const std::string summary = dir + "/strace-" + target.name + ".txt";
        // The summary goes to its own file through -o, while strace's messages land in the .log
        // file.
        pid_t tracer = spawnTool({strace, "-c", "-f", "-q", "-o", summary, "-p", std::to_string(target.pid)},
                                 dir + "/strace-" + target.name + ".log");
        // Posting before the tracer is attached would leave calls out of the summary, so this
        // waits until the kernel names this very strace as the target's tracer.
        if (tracer > 0 && !waitUntil([&] { return tracerOf(target.pid) == tracer; })) {
            stopTool(tracer);
            tracer = -1;
        }
        // Added even when it is -1, so that tracers[i] belongs to targets[i].
        tracers.push_back(tracer);
    }
    PostTiming posts(kTopic, run.options.payloadBytes);
    posts.post(kPosts, nullptr);
    // The last target first: this process is last, and its summary should
    // not hold the wait for the others' tracers.
    for (std::size_t i = targets.size(); i-- > 0;) {
        if (tracers[i] <= 0) {
            std::printf("profile: strace could not attach to %s\n", targets[i].name);
            continue;
        }
        stopTool(tracers[i]);
        printHead(std::string("strace -c -f of ") + targets[i].name + " over " + std::to_string(kPosts) + " posts",
                  dir + "/strace-" + targets[i].name + ".txt");
    }
}

void perfTargets(BenchRun& run, const std::string& dir, const std::vector<Target>& targets)
{
    const std::string perf = findTool("perf");
    if (perf.empty()) {
        std::printf("profile: perf is not installed; no cycle profile\n");
        return;
    }
    std::vector<pid_t> recorders;
    for (const Target& target : targets) {
        // Readiness is judged by this file having data, so one left by an earlier run would pass
        // for a recorder that has not started.
        const std::string data = dir + "/perf-" + target.name + ".data";
        ::unlink(data.c_str());
        pid_t recorder = spawnTool({perf, "record", "-g", "-F", "4999", "-o", data, "-p", std::to_string(target.pid)},
                                   dir + "/perf-" + target.name + ".log");
        // perf does not attach through ptrace, so TracerPid would not show it; the first bytes in
        // its data file serve as the sign instead.
        if (recorder > 0 && !waitUntil([&] { return fileHasData(data); })) {
            stopTool(recorder);
            recorder = -1;
        }
        recorders.push_back(recorder);
    }
    PostTiming posts(kTopic, run.options.payloadBytes);
    posts.post(kPosts, nullptr);
    // The index is tested before it is decremented, which lets an unsigned counter reach 0: two
    // targets give 1, then 0.
    for (std::size_t i = targets.size(); i-- > 0;) {
        if (recorders[i] <= 0) {
            std::printf("profile: perf could not record %s\n", targets[i].name);
            continue;
        }
        // The recorder has to be gone before the report below reads its data file.
        stopTool(recorders[i]);
        const std::string data = dir + "/perf-" + targets[i].name + ".data";
        const std::string report = dir + "/perf-" + targets[i].name + ".txt";
        // With --no-children a symbol is charged only for its own samples, not for those of its
        // callees, and entries below 1 percent are left out.
        pid_t reporter = spawnTool({perf, "report", "-i", data, "--stdio", "--no-children", "-g", "none",
                                    "--fields", "overhead,dso,sym", "--percent-limit", "1"},
                                   report);
        if (reporter > 0)
            waitFor(reporter);
        printHead(std::string("perf record -g of ") + targets[i].name + " over " + std::to_string(kPosts) +
                      " posts, self time by symbol",
                  report);
    }
}

}  // namespace

void profilePostRoundTrip(BenchRun& run, const std::string& dir)
{
    ::mkdir(dir.c_str(), 0700);
    std::printf("\n== profile: post-rtt posts with tools attached (times are not figures)\n");
    // This process has to stay last, because the tools are stopped from the end of the list.
    const std::vector<Target> targets = {{"relaygated", run.domain.servicePid()}, {"client", ::getpid()}};
    straceTargets(run, dir, targets);
    perfTargets(run, dir, targets);
    // Pushes the buffered text out now, so that it comes before anything later written past stdio.
    std::fflush(stdout);
}

}  // namespace bench
}  // namespace relaygate
