/*
 * Exercises the ini-backed configuration store on real files: creating a domain's store, looking
 * keys up, refusing suspect files or names, and choosing the folder. Tests typically build a
 * TestEnvironment, put a store into its folder or let createDefaultInstance make one, then read
 * through lookup or getValue and compare status, value and directory contents. The default
 * instance, the environment variables and the file system are shared by the whole process, so a
 * test has to set up its own folder and domain before it reads. Table-driven fixtures cover
 * parsing, ownership and modes, domain names and the folder fallback.
 */
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <ombrix/ConfigurationManager.h>
#include <ombrix/DefaultConfigurationManager.h>

#include "ScopedEnvironment.h"
#include "TestEnvironment.h"

namespace {

using relaygate::testing::TestEnvironment;

const char kPortKey[] = "Relaygate/ListeningPort";
// Sentinel put into the output string before a lookup. Finding it afterwards proves that a failed
// lookup did not write there, which an initially empty string could not show, since an empty value
// is a valid result.
const char kUntouched[] = "<untouched>";

// Reads the raw bytes up to end of file. A file that cannot be opened gives an empty string, the
// same as an empty file, so use it where the content is also compared with something known.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The ASSERT returns from this helper but not from the calling test,
// which goes on after a failed write.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Masks off the file type bits, so a regular file whose st_mode is 0100600 gives 0600. The set-id
// and sticky bits stay in the result, and a stray one makes a comparison with 0700 fail.
mode_t permissions(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// Every path below `root`, relative to it.
std::vector<std::string> listTree(const std::string& root)
{
    std::vector<std::string> entries;
    // Cutting off root.size() characters leaves the separator in place, so "/tmp/r/alpha.ini"
    // below "/tmp/r" becomes "/alpha.ini". Pass the root without a trailing slash, or the expected
    // leading slash is lost.
    for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it)
        entries.push_back(it->path().string().substr(root.size()));
    // Directory iteration has no defined order; sorting makes two listings comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Resets the value to the sentinel before asking the store, so a result left by an earlier lookup
// in the same test cannot pass for a new one.
int lookup(ConfigurationManager& store, const std::string& key, std::string& value)
{
    value = kUntouched;
    return store.getValue(key, value);
}

TEST(ConfigurationStore, CreatesTheMissingDirectoryAndFileWithTheDefaults)
{
    TestEnvironment env;
    ScopedEnvironment vars;
    const std::string dir = env.root() + "/nested/deeper/relaygate";
    vars.set("RELAYGATE_CONFIG_DIR", dir);

    EXPECT_EQ(IKeyStorage::Created, DefaultConfigurationManager::createDefaultInstance("alpha"));

    // The parents made on the way must be as private as the last folder, so the mode is checked at
    // each of the three levels.
    EXPECT_EQ(0700u, permissions(env.root() + "/nested"));
    EXPECT_EQ(0700u, permissions(env.root() + "/nested/deeper"));
    EXPECT_EQ(0700u, permissions(dir));
    EXPECT_TRUE(boost::filesystem::is_regular_file(dir + "/alpha.ini"));
    // Nothing else is left behind in the folder.
    EXPECT_EQ(std::vector<std::string>{"/alpha.ini"}, listTree(dir));

    EXPECT_EQ(0600u, permissions(dir + "/alpha.ini"));

    // createDefaultInstance has also made "alpha" the default instance, so the value read here
    // comes from the file just created.
    ConfigurationManager* store = ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope);
    ASSERT_NE(nullptr, store);
    std::string value;
    EXPECT_EQ(0, lookup(*store, kPortKey, value));
    EXPECT_EQ(std::to_string(DefaultConfigurationManager::defaultPort("alpha", ::geteuid())), value);
}

// The port a new store gets: per user for the default domain (20000 + uid
// % 10000), from the user and the name for any other (30000 + FNV-1a of
// "<uid>/<name>" % 2000).
TEST(ConfigurationStore, NewDomainsGetPortsOfTheirOwn)
{
    // Worked rows for the default domain: uid 1000 gives 20000 + 1000 = 21000, and 65534 % 10000 =
    // 5534 gives 25534. For named domains the user and the letter case both count: "plant" and
    // "Plant" differ for the same uid, and "alpha" differs between uids 0, 1000 and 1001. Changing
    // the formula would change the port computed for a new store.
    const struct {
        uid_t uid;
        const char* domain;
        unsigned int port;
    } cases[] = {
        {0, "", 20000},          {0, "default", 20000},  {1000, "", 21000},      {1001, "", 21001},
        {65534, "", 25534},      {0, "alpha", 31540},    {1000, "alpha", 31495}, {1001, "alpha", 31388},
        {0, "plant", 30437},     {0, "Plant", 31925},    {0, "Prod-1", 30259},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.port, DefaultConfigurationManager::defaultPort(c.domain, c.uid))
            << "uid " << c.uid << ", domain \"" << c.domain << "\"";
    // Without a uid: the effective one's.
    EXPECT_EQ(DefaultConfigurationManager::defaultPort("", ::geteuid()), DefaultConfigurationManager::defaultPort(""));
    EXPECT_EQ(DefaultConfigurationManager::defaultPort("plant", ::geteuid()),
              DefaultConfigurationManager::defaultPort("plant"));
}

// Users of one machine: no two of the usual account range share the default
// domain's port, and each port lies below the ephemeral range.
TEST(ConfigurationStore, UsersOfOneMachineGetDifferentDefaultPorts)
{
    std::set<unsigned int> ports;
    // Ten thousand consecutive uids are one full period of the modulo, giving ports 20000 to
    // 29999. One uid more would repeat a port, as 10000 maps to 20000 again.
    for (uid_t uid = 0; uid < 10000; ++uid) {
        unsigned int port = DefaultConfigurationManager::defaultPort("", uid);
        EXPECT_LT(port, 32768u);
        EXPECT_NE(16996u, port);
        ports.insert(port);
    }
    // The set drops duplicates, so its size equals the number of uids only if no two of them got
    // the same port.
    EXPECT_EQ(10000u, ports.size());
}

TEST(ConfigurationStore, NeverOverwritesAnExistingFile)
{
    TestEnvironment env;
    env.writeConfig("beta", {{kPortKey, "4242"}, {"Relaygate/ServiceHost", "/opt/host"}});
    // The file is kept as raw text, so the comparison after the call also catches reordered,
    // reformatted or added keys, which looking up a single value would miss.
    const std::string before = readFile(env.configDir() + "/beta.ini");

    // Ok, not Created: the domain was there already.
    EXPECT_EQ(IKeyStorage::Ok, DefaultConfigurationManager::createDefaultInstance("beta"));

    EXPECT_EQ(before, readFile(env.configDir() + "/beta.ini"));
    std::string value;
    EXPECT_EQ(0, lookup(*ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope), kPortKey,
                        value));
    // The port from the file, not the one computed for "beta", shows that the existing store is in
    // use.
    EXPECT_EQ("4242", value);
}

TEST(ConfigurationStore, RacingCreatorsLeaveOneCompleteFile)
{
    TestEnvironment env;
    std::vector<std::thread> creators;
    // Sized before the threads start, so the vector never reallocates under them. Each thread
    // writes just its own element, which needs no lock, and the joins below make the results
    // visible to this thread.
    std::vector<int> results(8, -1);
    for (std::size_t i = 0; i < results.size(); ++i)
        creators.emplace_back([&results, i] { results[i] = DefaultConfigurationManager::createDefaultInstance("race"); });
    for (std::thread& t : creators)
        t.join();
    // Exactly one of them made the file.
    EXPECT_EQ(1, std::count(results.begin(), results.end(), static_cast<int>(IKeyStorage::Created)));
    // One Created and seven Ok account for the eight calls, so no creator may report an error for
    // losing the race.
    EXPECT_EQ(7, std::count(results.begin(), results.end(), static_cast<int>(IKeyStorage::Ok)));
    // The listing also proves that no temporary or partial file from a losing creator remains.
    EXPECT_EQ(std::vector<std::string>{"/race.ini"}, listTree(env.configDir()));
    std::string value;
    EXPECT_EQ(0, lookup(*ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope), kPortKey,
                        value));
    EXPECT_EQ(std::to_string(DefaultConfigurationManager::defaultPort("race")), value);
}

TEST(ConfigurationStore, UsesDefaultIniForTheEmptyDomain)
{
    TestEnvironment env;
    EXPECT_EQ(IKeyStorage::Created, DefaultConfigurationManager::createDefaultInstance(""));
    EXPECT_EQ(env.configDir() + "/default.ini", DefaultConfigurationManager("").storePath());
    // The whole text is compared, so a new store holds this one section and key and nothing more.
    // For effective uid 1000 the second line is ListeningPort=21000.
    EXPECT_EQ("[Relaygate]\nListeningPort=" + std::to_string(20000 + ::geteuid() % 10000) + "\n",
              readFile(env.configDir() + "/default.ini"));
}

TEST(ConfigurationStore, ReadsTheFileAfreshAtEveryLookup)
{
    TestEnvironment env;
    // The store is constructed before its file exists. Construction must not depend on the file,
    // and a missing file is reported as NotFound at lookup time.
    DefaultConfigurationManager store("gamma");
    std::string value;
    EXPECT_EQ(IKeyStorage::NotFound, lookup(store, kPortKey, value));
    EXPECT_EQ(kUntouched, value);

    env.writeConfig("gamma", {{kPortKey, "1111"}});
    EXPECT_EQ(0, lookup(store, kPortKey, value));
    EXPECT_EQ("1111", value);

    // The new value is as long as the old one and written right after it, so a cache that compared
    // only file size or a coarse timestamp would still return 1111.
    env.writeConfig("gamma", {{kPortKey, "2222"}});
    EXPECT_EQ(0, lookup(store, kPortKey, value));
    EXPECT_EQ("2222", value);
}

TEST(ConfigurationStore, FollowsTheConfigDirectoryVariableAtEveryLookup)
{
    TestEnvironment first;
    first.writeConfig("delta", {{kPortKey, "1000"}});
    // One store object serves the three lookups below, so a folder remembered at construction
    // would give 1000 inside the inner block too.
    DefaultConfigurationManager store("delta");
    std::string value;
    EXPECT_EQ(0, lookup(store, kPortKey, value));
    EXPECT_EQ("1000", value);
    {
        TestEnvironment second;
        second.writeConfig("delta", {{kPortKey, "2000"}});
        EXPECT_EQ(0, lookup(store, kPortKey, value));
        EXPECT_EQ("2000", value);
    }
    // The end of the inner block must have made the first folder current again; otherwise this
    // lookup could not return 1000.
    EXPECT_EQ(0, lookup(store, kPortKey, value));
    EXPECT_EQ("1000", value);
}

// One row of the lookup table: the ini text, the "section/name" key to ask for and the expected
// status, where 0 means success. The name also becomes part of the test's name, so it must stay
// unique after its punctuation is replaced.
struct StoreCase {
    const char* name;
    std::string content;
    std::string key;
    int result;
    std::string value;   // expected on success; on failure a part of the reason
};

// GoogleTest prints a parameter through this operator. Without it a failing case would be shown as
// a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const StoreCase& c)
{
    return out << c.name;
}

class StoreLookup : public ::testing::TestWithParam<StoreCase> {};

// Writes the row's text as the store "eps", then uses the getValue overload that also gives a
// reason. On success the value must equal the row's; on failure it must still be the sentinel, and
// the reason must contain the row's text.
TEST_P(StoreLookup, GivesTheValueOrAnErrorAndLeavesTheValueUntouched)
{
    TestEnvironment env;
    writeFile(env.configDir() + "/eps.ini", GetParam().content);
    DefaultConfigurationManager store("eps");
    std::string value = kUntouched;
    std::string reason;
    EXPECT_EQ(GetParam().result, store.getValue(GetParam().key, value, reason));
    EXPECT_EQ(GetParam().result == 0 ? GetParam().value : std::string(kUntouched), value);
    if (GetParam().result != 0) {
        EXPECT_NE(std::string::npos, reason.find(GetParam().value)) << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreLookup,
    ::testing::Values(
        StoreCase{"plain", "[Relaygate]\nListeningPort=16996\n", kPortKey, 0, "16996"},
        // The INI reader trims blanks around the key and the value, nothing inside.
        StoreCase{"blanks around the equals sign", "[Relaygate]\nListeningPort = 17000  \n", kPortKey, 0, "17000"},
        StoreCase{"inner blanks kept", "[Relaygate]\nListeningPort=17 000\n", kPortKey, 0, "17 000"},
        StoreCase{"quotes kept", "[Relaygate]\nListeningPort=\"1\"\n", kPortKey, 0, "\"1\""},
        StoreCase{"empty value", "[Relaygate]\nListeningPort=\n", kPortKey, 0, ""},
        StoreCase{"comments skipped", "; note\n# other\n[Relaygate]\n; ListeningPort=1\n# ListeningPort=3\nListeningPort=2\n",
                  kPortKey, 0, "2"},
        StoreCase{"dotted section", "[My.Section]\nName=x\n", "My.Section/Name", 0, "x"},
        StoreCase{"dotted key", "[S]\na.b=y\n", "S/a.b", 0, "y"},
        StoreCase{"other section", "[Other]\nListeningPort=1\n", kPortKey, IKeyStorage::NotFound,
                  "eps.ini has no section [Relaygate]"},
        StoreCase{"other key", "[Relaygate]\nPort=1\n", kPortKey, IKeyStorage::NotFound,
                  "has no key ListeningPort in [Relaygate]"},
        StoreCase{"key case differs", "[Relaygate]\nlisteningport=1\n", kPortKey, IKeyStorage::NotFound, ""},
        StoreCase{"empty file", "", kPortKey, IKeyStorage::NotFound, ""},
        StoreCase{"section asked as key", "[Relaygate]\nListeningPort=1\n", "Relaygate", IKeyStorage::InvalidKey, ""},
        StoreCase{"empty section", "[Relaygate]\nListeningPort=1\n", "/ListeningPort", IKeyStorage::InvalidKey, ""},
        StoreCase{"empty name", "[Relaygate]\nListeningPort=1\n", "Relaygate/", IKeyStorage::InvalidKey, ""},
        StoreCase{"two slashes", "[Relaygate]\nListeningPort=1\n", "Relaygate/Listening/Port",
                  IKeyStorage::InvalidKey, ""},
        StoreCase{"line without equals", "[Relaygate]\nListeningPort\n", kPortKey, IKeyStorage::Unreadable,
                  "eps.ini cannot be read: line 2: "},
        StoreCase{"unclosed section", "[Relaygate\nListeningPort=1\n", kPortKey, IKeyStorage::Unreadable,
                  "line 1: "},
        StoreCase{"duplicate key", "[Relaygate]\nListeningPort=1\nListeningPort=2\n", kPortKey,
                  IKeyStorage::Unreadable, "line 3: duplicate key name"}),
    [](const ::testing::TestParamInfo<StoreCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "key case differs"
        // becomes "key_case_differs". Two rows that end up with the same name are rejected at
        // start-up.
        std::string name = info.param.name;
        // The cast to unsigned char is required because isalnum is undefined for negative values
        // other than EOF, and plain char may be signed.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(ConfigurationStore, RefusesAStoreThatIsNotARegularFile)
{
    TestEnvironment env;
    // A directory takes the exact name the store would have, so it is found but cannot be read as
    // a file. That must be Unreadable, not NotFound.
    ASSERT_EQ(0, ::mkdir((env.configDir() + "/zeta.ini").c_str(), 0700));
    DefaultConfigurationManager directoryStore("zeta");
    std::string value;
    EXPECT_EQ(IKeyStorage::Unreadable, lookup(directoryStore, kPortKey, value));

    // A FIFO must not make the lookup wait for a writer.
    ASSERT_EQ(0, ::mkfifo((env.configDir() + "/eta.ini").c_str(), 0600));
    DefaultConfigurationManager fifoStore("eta");
    EXPECT_EQ(IKeyStorage::Unreadable, lookup(fifoStore, kPortKey, value));
    EXPECT_EQ(kUntouched, value);
}

// A store that another user could have written: what it says is not used.
struct UntrustedCase {
    const char* name;
    bool needsRoot;                                   // gives a path to another user
    // A plain function pointer, so the lambdas in the table cannot capture anything; the folder
    // and the store path are passed in instead.
    void (*spoil)(const std::string& dir, const std::string& store);
    const char* reasonPart;
};

std::ostream& operator<<(std::ostream& out, const UntrustedCase& c)
{
    return out << c.name;
}

// An account that is not the test's (nobody, on Debian).
const uid_t kOtherUser = 65534;

class UntrustedStore : public ::testing::TestWithParam<UntrustedCase> {};

// The store is valid when written and is spoiled afterwards, so the refusal can come only from the
// changed owner or mode. The second lookup shows that the refusal covers the whole store and not
// just the ServiceHost key.
TEST_P(UntrustedStore, IsRefusedWithAReasonNamingThePath)
{
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    TestEnvironment env;
    env.writeConfig("mu", {{kPortKey, "1234"}, {"Relaygate/ServiceHost", "/planted/host"}});
    const std::string store = env.configDir() + "/mu.ini";
    GetParam().spoil(env.configDir(), store);

    DefaultConfigurationManager manager("mu");
    std::string value = kUntouched;
    std::string reason;
    EXPECT_EQ(IKeyStorage::Untrusted, manager.getValue("Relaygate/ServiceHost", value, reason));
    EXPECT_EQ(kUntouched, value);
    EXPECT_NE(std::string::npos, reason.find(GetParam().reasonPart)) << reason;
    EXPECT_EQ(IKeyStorage::Untrusted, lookup(manager, kPortKey, value));
}

// Each chmod row turns on one foreign write bit: 0770 and 0620 the group's, 0707 and 0602 that of
// others. Either bit on either the folder or the file must be enough for a refusal. The rows that
// change the owner are marked as needing root.
INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedStore,
    ::testing::Values(
        UntrustedCase{"group writable dir", false,
                      [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0770); },
                      "is writable by other users"},
        UntrustedCase{"world writable dir", false,
                      [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0707); },
                      "is writable by other users"},
        UntrustedCase{"group writable store", false,
                      [](const std::string&, const std::string& store) { ::chmod(store.c_str(), 0620); },
                      "mu.ini is writable by other users"},
        UntrustedCase{"world writable store", false,
                      [](const std::string&, const std::string& store) { ::chmod(store.c_str(), 0602); },
                      "mu.ini is writable by other users"},
        UntrustedCase{"store of another user", true,
                      [](const std::string&, const std::string& store) {
                          // A group of -1 tells chown to leave the group as it is, so the owner is
                          // the one thing that changes.
                          EXPECT_EQ(0, ::chown(store.c_str(), kOtherUser, static_cast<gid_t>(-1)));
                      },
                      "mu.ini belongs to another user"},
        UntrustedCase{"dir of another user", true,
                      [](const std::string& dir, const std::string&) {
                          // The file inside keeps its owner, so here the folder alone has to cause
                          // the refusal.
                          EXPECT_EQ(0, ::chown(dir.c_str(), kOtherUser, static_cast<gid_t>(-1)));
                      },
                      "belongs to another user"}),
    [](const ::testing::TestParamInfo<UntrustedCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(ConfigurationStore, WritesNoStoreIntoAFolderOthersCanWrite)
{
    TestEnvironment env;
    // Set with chmod because the umask does not filter it, unlike the mode given to mkdir. The
    // folder already exists, so creating the store must check its mode rather than rely on having
    // made it private.
    ASSERT_EQ(0, ::chmod(env.configDir().c_str(), 0777));
    EXPECT_EQ(IKeyStorage::Untrusted, DefaultConfigurationManager::createDefaultInstance("nu"));
    // The refusal has to come before anything is written, including a temporary file.
    EXPECT_TRUE(listTree(env.configDir()).empty());
}

class BadDomain : public ::testing::TestWithParam<std::string> {};

TEST_P(BadDomain, IsRefusedAndNeverBecomesAPath)
{
    TestEnvironment env;
    ScopedEnvironment vars;
    // The store folder sits two levels down so that "../x" would land in a
    // folder the test watches.
    const std::string dir = env.root() + "/outer/config";
    boost::filesystem::create_directories(dir);
    vars.set("RELAYGATE_CONFIG_DIR", dir);
    // The listing covers the whole test root, not just the store folder. For "../x" a path built
    // without the check would be outer/x.ini, which the comparison after the call would find.
    const std::vector<std::string> before = listTree(env.root());

    EXPECT_FALSE(DefaultConfigurationManager::isPlainDomainName(GetParam()));
    EXPECT_EQ(IKeyStorage::InvalidDomain, DefaultConfigurationManager::createDefaultInstance(GetParam()));
    EXPECT_EQ(before, listTree(env.root()));
    // A refused name gives an empty path, so no caller can be handed a location built from it.
    EXPECT_EQ("", DefaultConfigurationManager(GetParam()).storePath());

    // The refused domain's store is the default now, and its lookups fail
    // rather than reading another domain's file.
    env.writeConfig("", {{kPortKey, "1"}});
    ConfigurationManager* store = ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope);
    ASSERT_NE(nullptr, store);
    std::string value;
    EXPECT_EQ(IKeyStorage::InvalidDomain, lookup(*store, kPortKey, value));
    EXPECT_EQ(kUntouched, value);
}

// Covers separators, leading dots, blanks, control characters, non-ASCII bytes and shell or ini
// punctuation. There is no name generator, so GoogleTest numbers the cases; turned into test
// names, several of these strings would collide, such as "a/b" and "a b".
INSTANTIATE_TEST_SUITE_P(Names, BadDomain,
                         ::testing::Values("../x", "..", ".", ".hidden", "a/b", "/abs", "a b", "a\\b", "x\n",
                                           "tab\t", "caf\xC3\xA9", "semi;colon", "star*", "~user"));

class PlainDomain : public ::testing::TestWithParam<std::string> {};

// Accepted names go into the file name unchanged, followed by ".ini", with their case kept.
TEST_P(PlainDomain, IsAcceptedAndNamesItsFile)
{
    TestEnvironment env;
    EXPECT_TRUE(DefaultConfigurationManager::isPlainDomainName(GetParam()));
    EXPECT_EQ(IKeyStorage::Created, DefaultConfigurationManager::createDefaultInstance(GetParam()));
    EXPECT_TRUE(boost::filesystem::is_regular_file(env.configDir() + "/" + GetParam() + ".ini"));
}

// Dots are fine after the first character: "x..y" becomes x..y.ini, which cannot climb out of the
// folder because a name may not contain a slash. A leading digit is accepted too.
INSTANTIATE_TEST_SUITE_P(Names, PlainDomain, ::testing::Values("a", "Prod-1", "site_b.example", "x..y", "9"));

// Null is the regular answer for this scope, so code that asks for it must check the pointer
// before use.
TEST(ConfigurationStore, HasNoStoreForTheMachineScope)
{
    EXPECT_EQ(nullptr, ConfigurationManager::getDefaultInstance(ConfigurationManager::MachineScope));
}

TEST(ConfigurationStore, SwitchesTheDefaultInstanceToTheCreatedDomain)
{
    TestEnvironment env;
    env.writeConfig("one", {{kPortKey, "1001"}});
    env.writeConfig("two", {{kPortKey, "1002"}});
    std::string value;

    // The call returns Ok as the file is there already, yet it still has to switch the default
    // instance to "one".
    ASSERT_EQ(IKeyStorage::Ok, DefaultConfigurationManager::createDefaultInstance("one"));
    // Held across the switch below to check its lifetime: callers may keep such a pointer while
    // another domain becomes the default.
    ConfigurationManager* first = ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope);
    EXPECT_EQ(0, lookup(*first, kPortKey, value));
    EXPECT_EQ("1001", value);

    ASSERT_EQ(IKeyStorage::Ok, DefaultConfigurationManager::createDefaultInstance("two"));
    EXPECT_EQ(0, lookup(*ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope), kPortKey,
                        value));
    EXPECT_EQ("1002", value);
    // A store handed out earlier stays valid and keeps its domain.
    EXPECT_EQ(0, lookup(*first, kPortKey, value));
    EXPECT_EQ("1001", value);
}

TEST(ConfigurationStore, ReportsAFolderThatCannotBeCreated)
{
    TestEnvironment env;
    ScopedEnvironment vars;
    // A regular file stands where a parent folder is needed. Creating a folder below it fails even
    // for root, whereas a folder with restricted permissions would not stop a test run as root.
    writeFile(env.root() + "/plainfile", "x");
    vars.set("RELAYGATE_CONFIG_DIR", env.root() + "/plainfile/config");
    EXPECT_EQ(IKeyStorage::Unwritable, DefaultConfigurationManager::createDefaultInstance("theta"));
}

TEST(ConfigurationStore, ServesDefaultInstanceCallsFromSeveralThreads)
{
    TestEnvironment env;
    // Both domains hold the same port, so 3000 is the right answer whichever of them is the
    // default at the moment of a lookup.
    env.writeConfig("", {{kPortKey, "3000"}});
    env.writeConfig("iota", {{kPortKey, "3000"}});
    std::vector<std::thread> threads;
    std::vector<std::string> values(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&values, t] {
            for (int i = 0; i < 50; ++i) {
                // Threads 0 and 2 keep switching the default between the two domains while all
                // four read it. Threads 1 and 3 only read, so lookups overlap with switches made
                // elsewhere.
                if (t % 2 == 0)
                    DefaultConfigurationManager::createDefaultInstance(i % 2 == 0 ? "iota" : "");
                std::string value;
                // Another thread may switch the default between these two calls, so this works
                // only because a store handed out earlier stays valid.
                ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope)->getValue(kPortKey, value);
                // Each thread overwrites its own slot on each round, so the check after the joins
                // sees the result of the last of its 50 lookups.
                values[t] = value;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (const std::string& value : values)
        EXPECT_EQ("3000", value);
}

// One row of the folder fallback. Null and empty differ: null removes the variable, while an empty
// string sets it to nothing.
struct DirectoryCase {
    const char* name;
    bool configDir;        // RELAYGATE_CONFIG_DIR set
    const char* xdg;       // XDG_CONFIG_HOME, null for unset; "$root" is replaced
    const char* home;      // HOME, null for unset
    const char* expected;  // "$root" replaced; "$passwd" is the account's home folder
};

std::ostream& operator<<(std::ostream& out, const DirectoryCase& c)
{
    return out << c.name;
}

// Fills in a row's placeholders: with root "/tmp/r", "$root/xdg" becomes "/tmp/r/xdg". The lengths
// 5 and 7 are those of "$root" and "$passwd" and must change with them.
std::string expand(std::string text, const std::string& root)
{
    std::string::size_type at;
    // The search restarts from the beginning after each replacement, so the root itself must not
    // contain "$root".
    while ((at = text.find("$root")) != std::string::npos)
        text.replace(at, 5, root);
    if ((at = text.find("$passwd")) != std::string::npos) {
        // The entry belongs to the C library and must not be freed. It is null for a uid without
        // an account, in which case the placeholder becomes empty.
        struct passwd* entry = ::getpwuid(::getuid());
        text.replace(at, 7, entry != nullptr ? entry->pw_dir : "");
    }
    return text;
}

class ConfigDirectory : public ::testing::TestWithParam<DirectoryCase> {};

// Sets or removes the three variables for the row, so none inherited from the surroundings can
// decide the outcome, then compares the resulting paths as text. No store "kappa" is created:
// storePath works without a file.
TEST_P(ConfigDirectory, FallsBackFromTheVariableToXdgToHome)
{
    TestEnvironment env;
    ScopedEnvironment vars;
    const DirectoryCase& c = GetParam();
    if (c.configDir)
        vars.set("RELAYGATE_CONFIG_DIR", env.root() + "/explicit");
    else
        vars.unset("RELAYGATE_CONFIG_DIR");
    if (c.xdg != nullptr)
        vars.set("XDG_CONFIG_HOME", expand(c.xdg, env.root()));
    else
        vars.unset("XDG_CONFIG_HOME");
    if (c.home != nullptr)
        vars.set("HOME", expand(c.home, env.root()));
    else
        vars.unset("HOME");

    const std::string expected = expand(c.expected, env.root());
    EXPECT_EQ(expected, DefaultConfigurationManager::configDirectory());
    EXPECT_EQ(expected + "/kappa.ini", DefaultConfigurationManager("kappa").storePath());
}

// The explicit variable is taken as the complete folder, XDG_CONFIG_HOME gets "/relaygate"
// appended, and a home folder gets "/.config/relaygate". An empty or relative XDG value counts as
// unset, so "rel" leads on to HOME. Without HOME the account's home folder from the password
// database is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDirectory,
    ::testing::Values(DirectoryCase{"variable first", true, "$root/xdg", "$root/home", "$root/explicit"},
                      DirectoryCase{"xdg next", false, "$root/xdg", "$root/home", "$root/xdg/relaygate"},
                      DirectoryCase{"empty xdg ignored", false, "", "$root/home", "$root/home/.config/relaygate"},
                      DirectoryCase{"relative xdg ignored", false, "rel", "$root/home",
                                    "$root/home/.config/relaygate"},
                      DirectoryCase{"home last", false, nullptr, "$root/home", "$root/home/.config/relaygate"},
                      DirectoryCase{"account without HOME", false, nullptr, nullptr, "$passwd/.config/relaygate"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(ConfigurationStore, CreatesTheStoreUnderTheXdgFolder)
{
    TestEnvironment env;
    ScopedEnvironment vars;
    // The explicit variable wins over XDG_CONFIG_HOME, so it has to be removed for the XDG folder
    // to be used.
    vars.unset("RELAYGATE_CONFIG_DIR");
    vars.set("XDG_CONFIG_HOME", env.root() + "/xdg");
    EXPECT_EQ(IKeyStorage::Created, DefaultConfigurationManager::createDefaultInstance("lambda"));
    EXPECT_TRUE(boost::filesystem::is_regular_file(env.root() + "/xdg/relaygate/lambda.ini"));
    // The private mode applies to the fallback location as well, not just to a folder named by
    // RELAYGATE_CONFIG_DIR.
    EXPECT_EQ(0700u, permissions(env.root() + "/xdg/relaygate"));
}

}  // namespace
