// The process-wide objects: the domain identifier, the one dispatcher and
// the two lazily created records.

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ombrix/LocalMessage.h>
#include <ombrix/ServiceHostLock.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "FakeDispatcher.h"
#include "TestEnvironment.h"
#include "client/RelaygateBootstrap.h"
#include "receiver/RelaygateReceiver.h"

namespace {

using relaygate::testing::FakeDispatcher;
using relaygate::testing::TestEnvironment;

// A failed stat of whatever cause counts as absent, and a directory counts as present.
bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Calls get on 16 threads and returns the distinct pointers, so a set of size 1 means that all of
// them got the same object.
template <class Get>
std::set<const void*> fromManyThreads(Get get)
{
    // Sized before the threads start: each thread writes only its own slot, so no lock is needed
    // and nothing is reallocated.
    std::vector<const void*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i, get] { seen[i] = get(); });
    for (auto& thread : threads)
        thread.join();
    return std::set<const void*>(seen.begin(), seen.end());
}

TEST(DomainTest, EmptyIdentifierIsRefusedAndKeepsThePreviousOne)
{
    // The identifier is process-wide, so this needs a process in which no domain has been set yet.
    EXPECT_EQ("", Relaygate::getDomainId());
    EXPECT_FALSE(Relaygate::init(""));
    EXPECT_EQ("", Relaygate::getDomainId());

    EXPECT_TRUE(Relaygate::init("first"));
    EXPECT_TRUE(Relaygate::init("second"));
    EXPECT_FALSE(Relaygate::init(""));
    EXPECT_EQ("second", Relaygate::getDomainId());
}

TEST(DispatcherInstanceTest, IsOneObjectForEveryThread)
{
    const std::set<const void*> seen = fromManyThreads([] { return MessageDispatcher::getInstance(); });
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(static_cast<const void*>(MessageDispatcher::getInstance()), *seen.begin());
    // Sixteen null results would also make a set of one, hence the separate check.
    EXPECT_NE(nullptr, *seen.begin());
}

TEST(DispatcherInstanceTest, ObtainingItCreatesNothingElse)
{
    TestEnvironment env;
    ASSERT_TRUE(Relaygate::init("lazy"));

    MessageDispatcher::getInstance();

    // The bootstrap creates the domain's store when it is made.
    const std::string store = env.configDir() + "/lazy.ini";
    // The order matters: the store must be absent after getInstance() and before the first use of
    // the bootstrap, which creates it.
    EXPECT_FALSE(exists(store));
    Singleton<_RelaygateBootstrap>::instance();
    EXPECT_TRUE(exists(store));
}

TEST(SingletonTest, EachRecordIsOneObjectForEveryThread)
{
    TestEnvironment env;
    const std::set<const void*> bootstraps =
        fromManyThreads([] { return Singleton<_RelaygateBootstrap>::instance(); });
    const std::set<const void*> receivers = fromManyThreads([] { return Singleton<_RelaygateReceiver>::instance(); });
    EXPECT_EQ(1u, bootstraps.size());
    EXPECT_EQ(1u, receivers.size());
    // Compares addresses across the two types, so that each record is shown to be an object of its
    // own.
    EXPECT_NE(*bootstraps.begin(), *receivers.begin());
}

TEST(DomainTest, WithoutInitTheEmptyDomainIsUsed)
{
    TestEnvironment env;
    FakeDispatcher service;
    // Written for the empty domain before the first post, so that the client can find the fake
    // service's port there. The test never calls init().
    env.writeConfig("", {{"Relaygate/ListeningPort", std::to_string(service.port())}});
    // Holds the empty domain's lock for the whole test, as a running service host would.
    ServiceHostLock host("");
    std::string error;
    ASSERT_TRUE(host.acquire(error)) << error;

    CommonMessageProperties properties;
    properties.targetTopic = "t";
    EXPECT_EQ(0, MessageDispatcher::getInstance()->postMessage(
                     boost::shared_ptr<LocalMessage>(new LocalMessage(properties))));

    // The post's result alone would not show where it went; the fake's log shows that it arrived
    // there, once.
    EXPECT_EQ(1u, service.count("SendMessage"));
}

}  // namespace
