/*
 * Checks the runtime directory, the lock a service host holds for its domain, and how
 * OmbrixStarter probes, starts and stops such a host. What links them is a lock file named after
 * the domain: the host locks it and writes its pid there, pluginsLoaded asks whether the lock is
 * held, and start and stop wait for that answer to change. The StarterTest fixture gives each test
 * its own environment and stops the hosts begun through it. The tests use real processes: a fake
 * host that reports how it was launched, and short shell scripts for hosts that give up.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <ombrix/OmbrixStarter.h>
#include <ombrix/RuntimeDirectory.h>
#include <ombrix/ServiceHostLock.h>

#include "ScopedEnvironment.h"
#include "TestEnvironment.h"

#ifndef FAKE_SERVICE_HOST
#error "FAKE_SERVICE_HOST must name the test service host"
#endif

namespace {

using relaygate::testing::TestEnvironment;

const char kFakeHost[] = FAKE_SERVICE_HOST;
// An upper limit and not a delay: the loops below return as soon as their condition holds, so a
// large value costs time only when a test fails.
const unsigned int kGenerousSeconds = 20;

// A file that cannot be opened reads as empty text, which lets waitForPid treat a lock file that
// is absent and one that is still empty alike.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    {
        // The inner block closes the stream, so the content is on its way to the file before the
        // mode changes and before a caller runs it. chmod then sets the exact bits, whatever the
        // umask took away at creation.
        std::ofstream out(path, std::ios::trunc);
        out << content;
    }
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

// key=value lines of the fake host's report.
std::map<std::string, std::string> readReport(const std::string& path)
{
    std::map<std::string, std::string> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a value may hold more of them. Lines without one are
        // skipped, a repeated key keeps its last value, and an absent report gives an empty map.
        std::string::size_type eq = line.find('=');
        if (eq != std::string::npos)
            entries[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return entries;
}

mode_t permissions(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    // Drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700
    // also fails when one of those is set.
    return st.st_mode & 07777;
}

bool processAlive(pid_t pid)
{
    // Signal 0 delivers nothing and only checks that the process exists and may be signalled. It
    // succeeds for a zombie too, which is why processRunning looks further.
    return ::kill(pid, 0) == 0;
}

// Alive and not a zombie waiting for whoever adopted it to reap it.
bool processRunning(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads as pid, program name in parentheses, state. The name may hold parentheses
    // itself, so the search is for the last one: in "42 (a) b) S 1" the state is the S two
    // characters after it.
    const std::string::size_type close = content.rfind(')');
    // Also the way out for a process that is gone: its stat file cannot be opened, the content is
    // empty and no parenthesis is found.
    if (close == std::string::npos || close + 2 >= content.size())
        return false;
    return content[close + 2] != 'Z' && content[close + 2] != 'X';
}

// Runs the fake host as a direct child, so the test can end it itself.
pid_t spawnFakeHost(const std::string& domain, bool ignoreTerm = false)
{
    pid_t pid = ::fork();
    // The first null pointer ends the argument list, so without ignoreTerm the host sees only the
    // domain option. If exec fails, _exit leaves the child without running the exit handlers and
    // buffer flushes it inherited from the test.
    if (pid == 0) {
        ::execl(kFakeHost, kFakeHost, "--domain", domain.c_str(), ignoreTerm ? "--ignore-term" : nullptr,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The pid in a lock file, once one is there; 0 when none comes in time.
pid_t waitForPid(const std::string& lockFile)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGenerousSeconds);
    for (;;) {
        const std::string text = readFile(lockFile);
        // The closing newline shows that the whole number has been written. Without this check a
        // read of "12" while "1234" is being written would name the wrong process.
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stol(text));
        if (std::chrono::steady_clock::now() > deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Polls until the probe gives the wanted answer, and returns false if that takes longer than the
// limit.
bool waitUntilLoaded(OmbrixStarter& starter, bool loaded)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGenerousSeconds);
    while (starter.pluginsLoaded() != loaded) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Stops whatever host a test started, even when the test failed half-way.
class StarterTest : public ::testing::Test {
protected:
    // Runs while m_env and m_vars still exist, so the new starter looks in the same runtime
    // directory as the test did. Stopping a domain without a host succeeds, so entries that never
    // started, or that were stopped already, do no harm.
    void TearDown() override
    {
        for (const std::string& domain : m_started)
            OmbrixStarter(domain).stop(kGenerousSeconds);
    }

    bool start(const std::string& domain, unsigned int seconds)
    {
        // Noted before the launch, so that a host that comes up although start returned false is
        // still stopped in TearDown.
        m_started.push_back(domain);
        return OmbrixStarter(domain).start(seconds);
    }

    // The stem is the domain's name, or "default" for the empty domain, as domainFileStem gives
    // it.
    std::string reportPath(const std::string& stem) const { return m_env.runtimeDir() + "/" + stem + ".report"; }

    TestEnvironment m_env;
    // Declared after m_env and therefore destroyed first: the variables a test changed are put
    // back before the environment they were changed in is taken down.
    ScopedEnvironment m_vars;

    std::vector<std::string> m_started;
};

// ---- runtime directory ----------------------------------------------------

struct RuntimeCase {
    const char* name;
    const char* runtime;   // RELAYGATE_RUNTIME_DIR, null for unset; "$root" is replaced
    const char* xdg;       // XDG_RUNTIME_DIR
    const char* state;     // XDG_STATE_HOME
    const char* home;      // HOME
    // May hold "$root" like the inputs; both sides go through expand before they are compared.
    const char* expected;
};

// Lets gtest print the case's name in place of the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const RuntimeCase& c)
{
    return out << c.name;
}

std::string expand(std::string text, const std::string& root)
{
    std::string::size_type at;
    // The search begins again at the front after each replacement, so root must not contain
    // "$root" itself. With root /r, "$root/xdg" becomes /r/xdg; 5 is the length of the
    // placeholder.
    while ((at = text.find("$root")) != std::string::npos)
        text.replace(at, 5, root);
    return text;
}

// Takes WithParamInterface and not TestWithParam, because the latter brings a second
// ::testing::Test base beside the one from StarterTest.
class RuntimeDirectoryChoice : public StarterTest, public ::testing::WithParamInterface<RuntimeCase> {};

TEST_P(RuntimeDirectoryChoice, FallsBackFromTheVariablesToTheHomeFolderButNeverToTmp)
{
    const RuntimeCase& c = GetParam();
    const std::pair<const char*, const char*> variables[] = {
        {"RELAYGATE_RUNTIME_DIR", c.runtime}, {"XDG_RUNTIME_DIR", c.xdg}, {"XDG_STATE_HOME", c.state}, {"HOME", c.home}};
    // Each of the four variables is either set or removed, so values from the machine that runs
    // the test cannot decide the result.
    for (const auto& variable : variables) {
        if (variable.second != nullptr)
            m_vars.set(variable.first, expand(variable.second, m_env.root()));
        else
            m_vars.unset(variable.first);
    }
    const std::string expected = expand(c.expected, m_env.root());

    std::string path;
    std::string error;
    ASSERT_TRUE(ombrix::runtimeDirectory(path, error)) << error;
    EXPECT_EQ(expected, path);
    // The test made no folder itself, so this also shows that the call created it and left it
    // closed to everyone but the owner.
    EXPECT_EQ(0700u, permissions(expected));
}

// Each row takes away the variable that won in the row before, so the next in line has to win.
// Only the explicit variable is used as it stands; the others get a relaygate folder below them. A
// relative state folder is passed over as if it were unset.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeDirectoryChoice,
    ::testing::Values(
        RuntimeCase{"variable first", "$root/explicit", "$root/xdg", "$root/state", "$root/home", "$root/explicit"},
        RuntimeCase{"xdg runtime next", nullptr, "$root/xdg", "$root/state", "$root/home", "$root/xdg/relaygate"},
        RuntimeCase{"xdg state next", nullptr, nullptr, "$root/state", "$root/home", "$root/state/relaygate"},
        RuntimeCase{"relative state ignored", nullptr, nullptr, "state", "$root/home",
                    "$root/home/.local/state/relaygate"},
        RuntimeCase{"home last", nullptr, nullptr, nullptr, "$root/home", "$root/home/.local/state/relaygate"}),
    [](const ::testing::TestParamInfo<RuntimeCase>& info) {
        // Turns a readable name into one gtest allows: "xdg runtime next" becomes
        // xdg_runtime_next.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(StarterTest, RuntimeDirectoryIsCreatedWithItsParentsPrivate)
{
    // None of the three levels exists yet, so the call has to make the parents as well, and they
    // get the same private mode as the last folder.
    const std::string dir = m_env.root() + "/absent/deeper/run";
    m_vars.set("RELAYGATE_RUNTIME_DIR", dir);
    std::string path;
    std::string error;
    ASSERT_TRUE(ombrix::runtimeDirectory(path, error)) << error;
    EXPECT_EQ(dir, path);
    EXPECT_EQ(0700u, permissions(m_env.root() + "/absent"));
    EXPECT_EQ(0700u, permissions(m_env.root() + "/absent/deeper"));
    EXPECT_EQ(0700u, permissions(dir));
}

struct UnsafeDirectory {
    const char* name;
    // Makes the folder's path below `root` and returns it.
    std::string (*make)(const std::string& root);
    const char* reasonPart;
};

std::ostream& operator<<(std::ostream& out, const UnsafeDirectory& c)
{
    return out << c.name;
}

class RuntimeDirectoryRefuses : public StarterTest, public ::testing::WithParamInterface<UnsafeDirectory> {};

TEST_P(RuntimeDirectoryRefuses, AnUnsafeFolder)
{
    // Checked before make runs, because make itself calls chown, which fails without root and
    // would be counted as a failed test.
    if (std::string(GetParam().name) == "made by another user" && ::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const std::string path = GetParam().make(m_env.root());
    m_vars.set("RELAYGATE_RUNTIME_DIR", path);

    // A recognisable start value shows that the output string is left alone on failure and not
    // merely emptied.
    std::string result = "<untouched>";
    std::string error;
    EXPECT_FALSE(ombrix::runtimeDirectory(result, error));
    EXPECT_EQ("<untouched>", result);
    EXPECT_NE(std::string::npos, error.find(GetParam().reasonPart)) << error;

    // Nothing that needs the folder works either.
    ServiceHostLock lock("mu");
    // The lock and the probe depend on the same folder, so both have to fail with it: acquire
    // returns false, no path is set, and no host is reported.
    EXPECT_FALSE(lock.acquire(error));
    EXPECT_EQ("", lock.path());
    EXPECT_FALSE(OmbrixStarter("mu").pluginsLoaded());
}

// The folders get their modes from a separate chmod because mkdir is subject to the umask: with
// 022, a mkdir with 0770 would leave 0750, which the group cannot write to.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeDirectoryRefuses,
    ::testing::Values(
        UnsafeDirectory{"symlink",
                        [](const std::string& root) {
                            ::mkdir((root + "/target").c_str(), 0700);
                            ::symlink((root + "/target").c_str(), (root + "/unsafe").c_str());
                            return root + "/unsafe";
                        },
                        "symbolic link"},
        UnsafeDirectory{"group writable",
                        [](const std::string& root) {
                            ::mkdir((root + "/unsafe").c_str(), 0700);
                            ::chmod((root + "/unsafe").c_str(), 0770);
                            return root + "/unsafe";
                        },
                        "writable by other users"},
        UnsafeDirectory{"world writable",
                        [](const std::string& root) {
                            ::mkdir((root + "/unsafe").c_str(), 0700);
                            ::chmod((root + "/unsafe").c_str(), 0707);
                            return root + "/unsafe";
                        },
                        "writable by other users"},
        UnsafeDirectory{"regular file",
                        [](const std::string& root) {
                            writeFile(root + "/unsafe", "x", 0600);
                            return root + "/unsafe";
                        },
                        "not a directory"},
        UnsafeDirectory{"parent is a file",
                        [](const std::string& root) {
                            writeFile(root + "/plain", "x", 0600);
                            return root + "/plain/unsafe";
                        },
                        "cannot create"},
        // Another user who made the name first does not get the domain's
        // lock and challenge files.
        UnsafeDirectory{"made by another user",
                        [](const std::string& root) {
                            ::mkdir((root + "/unsafe").c_str(), 0700);
                            // A group of -1 tells chown to leave the group as it is, so only the
                            // owner changes.
                            if (::chown((root + "/unsafe").c_str(), 65534, static_cast<gid_t>(-1)) != 0)
                                ADD_FAILURE() << "chown needs root";
                            return root + "/unsafe";
                        },
                        "belongs to another user"}),
    [](const ::testing::TestParamInfo<UnsafeDirectory>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// The empty domain has a name of its own, while a slash or a leading dot gives an empty stem, so a
// domain cannot lead out of the runtime directory or make a hidden file.
TEST(DomainFileStem, NamesPlainDomainsAndRefusesOthers)
{
    EXPECT_EQ("default", ombrix::domainFileStem(""));
    EXPECT_EQ("alpha-1.b_c", ombrix::domainFileStem("alpha-1.b_c"));
    EXPECT_EQ("", ombrix::domainFileStem("../x"));
    EXPECT_EQ("", ombrix::domainFileStem(".hidden"));
    EXPECT_EQ("", ombrix::domainFileStem("a/b"));
}

// ---- the host's lock and the probe ----------------------------------------

TEST_F(StarterTest, LockHolderWritesItsPidAndTheProbeSeesIt)
{
    ServiceHostLock lock("nu");
    std::string error;
    EXPECT_FALSE(OmbrixStarter("nu").pluginsLoaded());
    ASSERT_TRUE(lock.acquire(error)) << error;
    EXPECT_EQ(m_env.runtimeDir() + "/nu.lock", lock.path());
    EXPECT_EQ(std::to_string(::getpid()) + "\n", readFile(lock.path()));
    EXPECT_TRUE(OmbrixStarter("nu").pluginsLoaded());
    // The lock belongs to one domain, so a host for "nu" says nothing about "xi".
    EXPECT_FALSE(OmbrixStarter("xi").pluginsLoaded());

    // A second object in the same process is refused as well, which lets this test play both hosts
    // without starting another process.
    ServiceHostLock second("nu");
    EXPECT_FALSE(second.acquire(error));
    EXPECT_NE(std::string::npos, error.find("holds the lock")) << error;

    lock.release();
    EXPECT_FALSE(OmbrixStarter("nu").pluginsLoaded());
    // The file outlives the lock. A host counts as present because the lock is held, not because
    // the file exists, and the file can be locked again afterwards.
    EXPECT_TRUE(boost::filesystem::exists(m_env.runtimeDir() + "/nu.lock"));
    EXPECT_TRUE(second.acquire(error)) << error;
}

TEST_F(StarterTest, LockReplacesAStalePid)
{
    // The old content is longer than any new pid line, so the exact comparison below fails if
    // acquire overwrites the start without cutting off the rest.
    writeFile(m_env.runtimeDir() + "/omicron.lock", "99999999\nleft over from a crash\n", 0600);
    ServiceHostLock lock("omicron");
    std::string error;
    ASSERT_TRUE(lock.acquire(error)) << error;
    EXPECT_EQ(std::to_string(::getpid()) + "\n", readFile(lock.path()));
}

TEST_F(StarterTest, LockRefusesALinkInPlaceOfTheFile)
{
    const std::string victim = m_env.root() + "/victim";
    writeFile(victim, "keep me", 0600);
    // The lock file's name now leads to another file. Following the link would replace that file's
    // text with a pid, so its content is compared after the attempt.
    ASSERT_EQ(0, ::symlink(victim.c_str(), (m_env.runtimeDir() + "/pi.lock").c_str()));
    ServiceHostLock lock("pi");
    std::string error;
    EXPECT_FALSE(lock.acquire(error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ("keep me", readFile(victim));
    EXPECT_FALSE(OmbrixStarter("pi").pluginsLoaded());
}

TEST_F(StarterTest, LockRefusesADomainThatIsNotAPlainName)
{
    ServiceHostLock lock("../escape");
    std::string error;
    EXPECT_FALSE(lock.acquire(error));
    EXPECT_NE(std::string::npos, error.find("not a plain name")) << error;
    EXPECT_EQ("", lock.path());
    // The file that a literal use of the domain in a path could have made must not exist.
    EXPECT_FALSE(boost::filesystem::exists(m_env.root() + "/escape.lock"));
}

TEST_F(StarterTest, LockIsTakenWhileOnlyAProbeHoldsItShared)
{
    std::string error;
    {
        // Taking the lock and dropping it at the end of the block leaves the file behind, which
        // the plain open below relies on.
        ServiceHostLock create("rho");
        ASSERT_TRUE(create.acquire(error)) << error;
    }
    const std::string path = m_env.runtimeDir() + "/rho.lock";
    int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(0, ::flock(probe, LOCK_SH));
    // Lets go after 20 ms, so acquire meets the shared lock first and has to try again instead of
    // taking it for a rival host.
    std::thread releaser([probe] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::flock(probe, LOCK_UN);
    });
    ServiceHostLock lock("rho");
    const bool acquired = lock.acquire(error);
    // Joined before the descriptor is closed, as the thread still uses it, and before the check,
    // so that the thread has ended whatever the result is.
    releaser.join();
    ::close(probe);
    EXPECT_TRUE(acquired) << error;
}

TEST_F(StarterTest, ProbeNoticesALockFileReplacedSinceTheLastProbe)
{
    // One starter is used for the whole test on purpose: it can keep the file open between probes,
    // and a new object each time would not show whether it notices the change.
    OmbrixStarter starter("chi2");
    std::string error;
    {
        ServiceHostLock first("chi2");
        ASSERT_TRUE(first.acquire(error)) << error;
        EXPECT_TRUE(starter.pluginsLoaded());
    }
    EXPECT_FALSE(starter.pluginsLoaded());
    // The kept descriptor now names a file that is gone.
    ASSERT_EQ(0, ::unlink((m_env.runtimeDir() + "/chi2.lock").c_str()));
    ServiceHostLock second("chi2");
    // This makes a new file under the old name. A probe through the kept descriptor would look at
    // the deleted file and find it unlocked, so the starter has to open the name again.
    ASSERT_TRUE(second.acquire(error)) << error;
    EXPECT_TRUE(starter.pluginsLoaded());
    EXPECT_TRUE(OmbrixStarter("chi2").pluginsLoaded());
    second.release();
    EXPECT_FALSE(starter.pluginsLoaded());
}

TEST_F(StarterTest, ProbeFollowsTheRuntimeDirectoryVariable)
{
    std::string error;
    ServiceHostLock lock("chi3");
    ASSERT_TRUE(lock.acquire(error)) << error;
    OmbrixStarter starter("chi3");
    EXPECT_TRUE(starter.pluginsLoaded());
    {
        // A second environment moves the runtime directory for as long as it lives. The starter
        // exists already, so this shows that it looks the directory up at each probe and not once
        // when it is built.
        TestEnvironment elsewhere;
        EXPECT_FALSE(starter.pluginsLoaded());
    }
    EXPECT_TRUE(starter.pluginsLoaded());
}

TEST_F(StarterTest, ProbeIsFalseForAnOrdinaryOrOddFile)
{
    // A pid in the file is not enough: nobody holds the lock, so no host is reported.
    writeFile(m_env.runtimeDir() + "/sigma.lock", "12345\n", 0600);
    EXPECT_FALSE(OmbrixStarter("sigma").pluginsLoaded());
    // Opening a FIFO for reading normally blocks until a writer comes, so the probe must get past
    // this without hanging.
    ASSERT_EQ(0, ::mkfifo((m_env.runtimeDir() + "/tau.lock").c_str(), 0600));
    EXPECT_FALSE(OmbrixStarter("tau").pluginsLoaded());
    EXPECT_FALSE(OmbrixStarter("../sigma").pluginsLoaded());
}

TEST_F(StarterTest, ProbeIsTrueExactlyWhileAnotherProcessHoldsTheLock)
{
    OmbrixStarter starter("upsilon");
    EXPECT_FALSE(starter.pluginsLoaded());
    pid_t host = spawnFakeHost("upsilon");
    ASSERT_GT(host, 0);
    EXPECT_TRUE(waitUntilLoaded(starter, true));
    // Probing does not disturb the holder.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(starter.pluginsLoaded());
    EXPECT_TRUE(processAlive(host));

    // SIGKILL gives the host no chance to clean up. The lock still ends, because the kernel drops
    // it with the process, which makes the probe right after a crash too.
    ASSERT_EQ(0, ::kill(host, SIGKILL));
    int status = 0;
    // Reaping the child first makes sure it has really ended; a probe straight after kill could
    // still find the lock held.
    ASSERT_EQ(host, ::waitpid(host, &status, 0));
    EXPECT_FALSE(starter.pluginsLoaded());
}

// ---- start and stop -------------------------------------------------------

struct LaunchCase {
    const char* name;
    std::string domain;
    // The empty domain is launched with no arguments at all, not with a domain option and an empty
    // value.
    const char* arguments;   // as the host saw them
};

std::ostream& operator<<(std::ostream& out, const LaunchCase& c)
{
    return out << c.name;
}

class StartThroughConfiguration : public StarterTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(StartThroughConfiguration, LaunchesTheConfiguredHostDetached)
{
    const std::string& domain = GetParam().domain;
    m_env.writeConfig(domain, {{"Relaygate/ServiceHost", kFakeHost}});
    // Names a program that does not exist, so the start can succeed only if the configuration
    // store is asked before the environment.
    m_vars.set("RELAYGATE_SERVICE_HOST", m_env.root() + "/not-this-one");

    // A descriptor without close-on-exec, which the host must not inherit.
    int leaked = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 must be taken already, or the leaked descriptor could not be told apart from
    // the host's standard streams in the report.
    ASSERT_GE(leaked, 3);
    // The result is kept and checked later, so that the descriptor is closed even when the start
    // fails.
    const bool started = start(domain, kGenerousSeconds);
    ::close(leaked);
    ASSERT_TRUE(started);
    EXPECT_TRUE(OmbrixStarter(domain).pluginsLoaded());

    std::map<std::string, std::string> report = readReport(reportPath(domain.empty() ? "default" : domain));
    EXPECT_EQ(GetParam().arguments, report["arguments"]);
    // A session of its own: not the test's, and not a process that is still
    // around as its leader (the starter's intermediate child has exited).
    ASSERT_FALSE(report["session"].empty());
    const pid_t session = static_cast<pid_t>(std::stol(report["session"]));
    // A session equal to the test's own would tie the host to it, and signals sent to that session
    // could reach the host.
    EXPECT_NE(::getsid(0), session);
    EXPECT_FALSE(processRunning(session));
    EXPECT_EQ("0,1,2", report["descriptors"]);
    EXPECT_EQ("/dev/null", report["stdin"]);
    EXPECT_EQ("/dev/null", report["stdout"]);
    // The host can tell who started it.
    EXPECT_EQ(std::to_string(::getpid()), report["startedBy"]);
    EXPECT_EQ("", OmbrixStarter(domain).lastError());
}

// The names are single words that gtest takes as they are, so they need no replacing of
// characters.
INSTANTIATE_TEST_SUITE_P(Domains, StartThroughConfiguration,
                         ::testing::Values(LaunchCase{"named", "phi", "--domain phi"},
                                           LaunchCase{"default", "", ""}),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) { return info.param.name; });

// Where the starter finds the host when the store names none.
struct LookupCase {
    const char* name;
    // Puts the host where this case wants it found, by changing the environment and, if needed,
    // the files under the root.
    void (*place)(const TestEnvironment& env, ScopedEnvironment& vars);
};

std::ostream& operator<<(std::ostream& out, const LookupCase& c)
{
    return out << c.name;
}

class StartFindsTheHost : public StarterTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(StartFindsTheHost, AndTellsItWhoStartedIt)
{
    GetParam().place(m_env, m_vars);
    // Whatever the caller had in its environment, the host sees its starter.
    m_vars.set("RELAYGATE_STARTED_BY", "1");
    ASSERT_TRUE(start("chi", kGenerousSeconds));
    EXPECT_TRUE(OmbrixStarter("chi").pluginsLoaded());
    const std::map<std::string, std::string> report = readReport(reportPath("chi"));
    EXPECT_EQ("--domain chi", report.at("arguments"));
    // The value set above was 1, so this passes only if the starter replaces an inherited entry
    // with its own pid.
    EXPECT_EQ(std::to_string(::getpid()), report.at("startedBy"));
}

INSTANTIATE_TEST_SUITE_P(
    Places, StartFindsTheHost,
    ::testing::Values(LookupCase{"environment",
                                 [](const TestEnvironment&, ScopedEnvironment& vars) {
                                     vars.set("RELAYGATE_SERVICE_HOST", kFakeHost);
                                 }},
                      // Only meaningful where no relaygated sits beside the starter library.
                      LookupCase{"path",
                                 [](const TestEnvironment& env, ScopedEnvironment& vars) {
                                     const std::string bin = env.root() + "/bin";
                                     ASSERT_EQ(0, ::mkdir(bin.c_str(), 0700));
                                     ASSERT_EQ(0, ::symlink(kFakeHost, (bin + "/relaygated").c_str()));
                                     vars.unset("RELAYGATE_SERVICE_HOST");
                                     // The first folder on the path does not exist, so the search
                                     // has to go on to the second entry and must not give up at
                                     // the first.
                                     vars.set("PATH", env.root() + "/empty-entry-ignored:" + bin);
                                 }}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// Other threads keep allocating and probing while the host is launched: the
// child must not need a lock that one of them held at the fork.
TEST_F(StarterTest, StartsWhileOtherThreadsAllocateAndProbe)
{
    m_vars.set("RELAYGATE_SERVICE_HOST", kFakeHost);
    std::atomic<bool> done(false);
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t) {
        busy.emplace_back([&done] {
            OmbrixStarter probe("kappa2");
            while (!done) {
                // Strings of 100 characters do not fit inside the string object in the common
                // libraries, so each round goes to the heap 65 times and a thread is likely to be
                // inside the allocator at the moment of the fork.
                std::vector<std::string> garbage(64, std::string(100, 'x'));
                probe.pluginsLoaded();
            }
        });
    }
    bool started = true;
    // Five rounds give the fork several chances to hit a bad moment. The loop ends at the first
    // failed start or stop, and that result is checked after the threads are joined.
    for (int round = 0; round < 5 && started; ++round) {
        started = start("kappa2", kGenerousSeconds) && OmbrixStarter("kappa2").stop(kGenerousSeconds);
    }
    // Must be set before the joins, as the threads leave their loops only when they see it.
    done = true;
    for (std::thread& t : busy)
        t.join();
    EXPECT_TRUE(started);
}

TEST_F(StarterTest, StartsRelaygatedFoundOnPath)
{
    const std::string bin = m_env.root() + "/bin";
    ASSERT_EQ(0, ::mkdir(bin.c_str(), 0700));
    // The link carries the program name the starter looks for, while the file behind it is the
    // fake host.
    ASSERT_EQ(0, ::symlink(kFakeHost, (bin + "/relaygated").c_str()));
    m_vars.unset("RELAYGATE_SERVICE_HOST");
    m_vars.set("PATH", m_env.root() + "/empty-entry-ignored:" + bin);
    // Only meaningful where no relaygated sits beside the starter library.
    ASSERT_TRUE(start("psi", kGenerousSeconds));
    EXPECT_EQ("--domain psi", readReport(reportPath("psi"))["arguments"]);
}

TEST_F(StarterTest, StartReturnsTrueWithoutLaunchingWhenTheHostRuns)
{
    pid_t host = spawnFakeHost("omega");
    ASSERT_GT(host, 0);
    OmbrixStarter starter("omega");
    ASSERT_TRUE(waitUntilLoaded(starter, true));
    // The running host has left its report. With that removed, a report found later can only come
    // from a second launch.
    boost::filesystem::remove(reportPath("omega"));
    m_vars.set("RELAYGATE_SERVICE_HOST", kFakeHost);

    // The fake host is named in the environment and could be launched, so true here together with
    // no new report means that the running host was noticed first.
    EXPECT_TRUE(starter.start(kGenerousSeconds));
    EXPECT_FALSE(boost::filesystem::exists(reportPath("omega")));

    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
}

// Where a case names its host: in the store by its absolute path, in the
// store by a path relative to the caller's folder, or only in the
// environment.
enum class HostNamed { InTheStore, RelativelyInTheStore, InTheEnvironment };

struct UnstartableHost {
    const char* name;
    void (*make)(const std::string& path);   // makes what is at the host's path
    const char* reasonPart;
    HostNamed named = HostNamed::InTheStore;
    // The domain given to the starter. The configuration is written for "alpha2" in any case, so a
    // case with another domain must be refused for its name.
    const char* domain = "alpha2";
};

std::ostream& operator<<(std::ostream& out, const UnstartableHost& c)
{
    return out << c.name;
}

class StartRefuses : public StarterTest, public ::testing::WithParamInterface<UnstartableHost> {};

TEST_P(StartRefuses, AHostThatCannotBeExecuted)
{
    const UnstartableHost& c = GetParam();
    const std::string path = m_env.root() + "/host";
    c.make(path);
    // A working host elsewhere must not be used instead of the named one.
    m_vars.set("RELAYGATE_SERVICE_HOST", kFakeHost);
    if (c.named == HostNamed::InTheStore)
        m_env.writeConfig("alpha2", {{"Relaygate/ServiceHost", path}});
    else if (c.named == HostNamed::RelativelyInTheStore)
        m_env.writeConfig("alpha2", {{"Relaygate/ServiceHost", "host"}});
    else
        m_vars.set("RELAYGATE_SERVICE_HOST", path);
    char previous[4096];
    ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
    // Moves to the folder that holds the host, so the relative name "host" would lead to a file
    // that exists there and is refused only because it is not absolute.
    ASSERT_EQ(0, ::chdir(m_env.root().c_str()));
    OmbrixStarter starter(c.domain);
    // Should a host come up against expectation, TearDown ends it.
    m_started.push_back("alpha2");
    const bool started = starter.start(kGenerousSeconds);
    // Goes back before the checks on the result, so that a failure there does not leave the later
    // tests in another folder.
    ASSERT_EQ(0, ::chdir(previous));
    EXPECT_FALSE(started);
    // Asked of the object that made the attempt, as each starter keeps its own last error.
    EXPECT_NE(std::string::npos, starter.lastError().find(c.reasonPart)) << starter.lastError();
    EXPECT_FALSE(OmbrixStarter("alpha2").pluginsLoaded());
    EXPECT_FALSE(boost::filesystem::exists(reportPath("alpha2")));
}

void linkToTheFakeHost(const std::string& path)
{
    ASSERT_EQ(0, ::symlink(kFakeHost, path.c_str()));
}

// Most cases fail the check made before a launch, but "not a program" has the right mode bits and
// is refused by the kernel at exec, so its reason has to travel back from the child process. In
// "the service host host" the second "host" is the configured value itself.
INSTANTIATE_TEST_SUITE_P(
    Hosts, StartRefuses,
    ::testing::Values(UnstartableHost{"missing", [](const std::string&) {}, "is not an executable file"},
                      UnstartableHost{"not executable",
                                      [](const std::string& path) { writeFile(path, "#!/bin/sh\n", 0644); },
                                      "is not an executable file"},
                      UnstartableHost{"directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
                                      "is not an executable file"},
                      // Executable bits but no format the kernel can run: exec fails.
                      UnstartableHost{"not a program",
                                      [](const std::string& path) { writeFile(path, "plain words\n", 0755); },
                                      "Exec format error"},
                      // A working host, but found only from the caller's folder.
                      UnstartableHost{"relative path", linkToTheFakeHost,
                                      "the service host host is not an executable file named by an absolute path",
                                      HostNamed::RelativelyInTheStore},
                      UnstartableHost{"missing in the environment", [](const std::string&) {},
                                      "/host is not an executable file named by an absolute path",
                                      HostNamed::InTheEnvironment},
                      // A working host, but a domain that names another folder.
                      UnstartableHost{"domain not a plain name", linkToTheFakeHost,
                                      "the domain \"../alpha2\" is not a plain name", HostNamed::InTheStore,
                                      "../alpha2"}),
    [](const ::testing::TestParamInfo<UnstartableHost>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// A host that ends before it takes the lock: start gives up at once, long
// before its limit, with the host's own words.
struct EarlyExit {
    const char* name;
    const char* script;
    const char* reason;   // lastError(), exactly
};

std::ostream& operator<<(std::ostream& out, const EarlyExit& c)
{
    return out << c.name;
}

class StartReportsAnEarlyExit : public StarterTest, public ::testing::WithParamInterface<EarlyExit> {};

TEST_P(StartReportsAnEarlyExit, AtOnceWithTheHostsReason)
{
    const std::string path = m_env.root() + "/quitter";
    writeFile(path, GetParam().script, 0755);
    m_env.writeConfig("gamma2", {{"Relaygate/ServiceHost", path}});
    OmbrixStarter starter("gamma2");
    const auto before = std::chrono::steady_clock::now();

    // The limit of 120 s is twice the time allowed below. Returning in under 60 s therefore shows
    // that the end of the host was noticed and that the limit did not simply run out.
    EXPECT_FALSE(starter.start(120));

    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
    // Here "$root" stands for the script's own path and not for the environment's root, because
    // the path is what gets passed to expand.
    EXPECT_EQ(expand(GetParam().reason, path), starter.lastError());
}

// The reason is put together from the host's error output: blank lines are dropped, white space
// around a line is cut off and the rest is joined with "; ". In the daemon case the first process
// ends at once and its child speaks 0.2 s later, so start has to wait for that output and not only
// for the first exit. A host that says nothing gets a general text with its path.
INSTANTIATE_TEST_SUITE_P(
    Hosts, StartReportsAnEarlyExit,
    ::testing::Values(
        EarlyExit{"one line", "#!/bin/sh\necho 'relaygated: cannot listen on 127.0.0.1:9: the port is in use' >&2\nexit 1\n",
                  "relaygated: cannot listen on 127.0.0.1:9: the port is in use"},
        EarlyExit{"several lines", "#!/bin/sh\nprintf 'first\\n\\n\\tsecond\\r\\n' >&2\nexit 1\n", "first; second"},
        EarlyExit{"a daemon whose child reports", "#!/bin/sh\n(sleep 0.2; echo 'child: no config' >&2) &\nexit 0\n",
                  "child: no config"},
        EarlyExit{"silent", "#!/bin/sh\nexit 0\n",
                  "the service host $root exited during start-up without saying why"}),
    [](const ::testing::TestParamInfo<EarlyExit>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(StarterTest, StartGivesUpWhenTheHostNeverTakesTheLock)
{
    const std::string path = m_env.root() + "/sleeper";
    // Sleeps for 3 s against a limit of 1 s, so the limit runs out while the host is alive. What
    // it had written by then is added to the reason.
    writeFile(path, "#!/bin/sh\necho 'still thinking' >&2\nexec sleep 3\n", 0755);
    m_env.writeConfig("gamma3", {{"Relaygate/ServiceHost", path}});
    OmbrixStarter starter("gamma3");
    EXPECT_FALSE(starter.start(1));
    EXPECT_EQ("the service host " + path + " did not take the lock of its domain within 1 s (it said: still thinking)",
              starter.lastError());
}

TEST_F(StarterTest, StartIsTrueWhenAnotherHostTookTheLockMeanwhile)
{
    // The launched host loses the race to one started by someone else and
    // exits, as relaygated does: the domain is served all the same.
    ServiceHostLock other("gamma4");
    std::string error;
    const std::string path = m_env.root() + "/loser";
    writeFile(path, "#!/bin/sh\nsleep 0.5\necho 'relaygated: cannot take the lock' >&2\nexit 1\n", 0755);
    m_env.writeConfig("gamma4", {{"Relaygate/ServiceHost", path}});
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        other.acquire(error);
    });
    OmbrixStarter starter("gamma4");
    taker.join();
    EXPECT_TRUE(starter.start(kGenerousSeconds)) << starter.lastError();
}

TEST_F(StarterTest, StartRunsNothingThatAStoreOthersCanWriteNames)
{
    // Another user could have planted any program as the service host.
    m_env.writeConfig("gamma5", {{"Relaygate/ServiceHost", kFakeHost}});
    ASSERT_EQ(0, ::chmod((m_env.configDir() + "/gamma5.ini").c_str(), 0666));
    // A working host is offered in the environment as well. The start must still be refused, since
    // falling back would hide that the store was rejected.
    m_vars.set("RELAYGATE_SERVICE_HOST", kFakeHost);
    OmbrixStarter starter("gamma5");
    // Listed for TearDown by hand, because the test calls the starter directly and not through the
    // fixture's start.
    m_started.push_back("gamma5");

    EXPECT_FALSE(starter.start(kGenerousSeconds));

    EXPECT_EQ("the configuration store " + m_env.configDir() + "/gamma5.ini is writable by other users",
              starter.lastError());
    EXPECT_FALSE(boost::filesystem::exists(reportPath("gamma5")));
}

TEST_F(StarterTest, StartNamesTheMissingProgram)
{
    m_vars.unset("RELAYGATE_SERVICE_HOST");
    // The root holds no program named relaygated, so the search along the path comes to its end
    // without a result.
    m_vars.set("PATH", m_env.root());
    OmbrixStarter starter("gamma6");
    // Only meaningful where no relaygated sits beside the starter library.
    EXPECT_FALSE(starter.start(kGenerousSeconds));
    EXPECT_NE(std::string::npos, starter.lastError().find("no service host program")) << starter.lastError();
}

TEST_F(StarterTest, StopEndsTheRunningHost)
{
    m_vars.set("RELAYGATE_SERVICE_HOST", kFakeHost);
    ASSERT_TRUE(start("delta2", kGenerousSeconds));
    OmbrixStarter starter("delta2");
    // The host writes its pid just after it takes the lock.
    const pid_t host = waitForPid(m_env.runtimeDir() + "/delta2.lock");
    ASSERT_GT(host, 0);

    EXPECT_TRUE(starter.stop(kGenerousSeconds));
    // The lock has to be free by the time stop returns true, so this is asked at once and without
    // polling.
    EXPECT_FALSE(starter.pluginsLoaded());
    // The host is not our child: whoever adopted it reaps it in its own time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGenerousSeconds);
    // Uses processRunning and not processAlive, as a host that has ended but is not yet reaped
    // would still answer signal 0.
    while (processRunning(host) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(processRunning(host));
}

TEST_F(StarterTest, StopWithNoHostRunningSucceedsAndSignalsNobody)
{
    OmbrixStarter starter("eps2");
    // With no lock file at all there is nothing to wait for, and that counts as success.
    EXPECT_TRUE(starter.stop(1));

    // A stale lock file naming a live process that does not hold the lock.
    pid_t bystander = ::fork();
    // The bystander does nothing until it is killed at the end, so an earlier death can only come
    // from a signal sent by stop.
    if (bystander == 0) {
        for (;;)
            ::pause();
    }
    ASSERT_GT(bystander, 0);
    writeFile(m_env.runtimeDir() + "/eps2.lock", std::to_string(bystander) + "\n", 0600);
    EXPECT_TRUE(starter.stop(1));
    int status = 0;
    // Returns 0 as long as the child has not ended. processAlive alone would not do, because a
    // child that was killed but not reaped still answers signal 0.
    EXPECT_EQ(0, ::waitpid(bystander, &status, WNOHANG));
    EXPECT_TRUE(processAlive(bystander));
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

TEST_F(StarterTest, StopReportsAHostThatDoesNotEnd)
{
    // A host that ignores the request to end, started as a direct child so that the test can kill
    // and reap it itself.
    pid_t host = spawnFakeHost("eta2", true);
    ASSERT_GT(host, 0);
    OmbrixStarter starter("eta2");
    ASSERT_TRUE(waitUntilLoaded(starter, true));
    // After its limit of 1 s stop reports failure and leaves the host as it is: the checks below
    // find the lock still held and the child not ended.
    EXPECT_FALSE(starter.stop(1));
    EXPECT_TRUE(starter.pluginsLoaded());
    EXPECT_EQ(0, ::waitpid(host, nullptr, WNOHANG));

    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    EXPECT_FALSE(starter.pluginsLoaded());
}

TEST_F(StarterTest, StopNeverSignalsTheCallerItself)
{
    // The test process holds the lock itself, so the pid in the lock file is its own. Acting on
    // that pid would end the test run, and stop has to return false instead.
    ServiceHostLock lock("zeta2");
    std::string error;
    ASSERT_TRUE(lock.acquire(error)) << error;
    EXPECT_FALSE(OmbrixStarter("zeta2").stop(1));
    EXPECT_TRUE(OmbrixStarter("zeta2").pluginsLoaded());
}

}  // namespace
