/*
 * Sets up and takes down the surroundings of one client test. Set-up writes a configuration that
 * points the library at the fake service, takes the service-host lock and then initialises the
 * library, in that order. Tear-down makes sure a host is up, removes the sinks so that the
 * receiver thread ends, and last stops a host that the test let the starter start.
 */
#include "ClientFixture.h"

#include <fstream>
#include <stdexcept>

#include <sys/stat.h>

#include <ombrix/OmbrixStarter.h>
#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "receiver/RelaygateReceiver.h"

namespace relaygate {
namespace testing {

ClientFixture::ClientFixture() : m_challengeDir(m_env.root() + "/challenges")
{
    ::mkdir(m_challengeDir.c_str(), 0700);
}

ClientFixture::~ClientFixture() {}

void ClientFixture::SetUp()
{
    configure();
    acquireHostLock();
    ASSERT_TRUE(Relaygate::init(m_domain));
}

void ClientFixture::TearDown()
{
    // A host started by the starter may hold the lock by now; either way
    // the starter finds one up and the sinks can leave.
    if (!m_hostLock)
        tryAcquireHostLock();
    // With no receiver thread there is no sink left to remove, so the dispatcher is not called at
    // all.
    if (Singleton<_RelaygateReceiver>::instance()->threadRunning()) {
        for (const auto& sink : m_sinks)
            dispatcher()->removeSubscriber(sink.get(), "");
    }
    stopStartedHost();
}

RecordingSink& ClientFixture::newSink(const std::string& name)
{
    // The vector holds pointers, so references handed out earlier stay valid when it grows.
    m_sinks.emplace_back(name.empty() ? new RecordingSink()
                                      : new RecordingSink(name, &m_journal, &m_journalMutex));
    return *m_sinks.back();
}

std::vector<std::string> ClientFixture::journal()
{
    // Named sinks write from the receiver thread, so the copy is taken under the mutex they share.
    std::lock_guard<std::mutex> lock(m_journalMutex);
    return m_journal;
}

void ClientFixture::configure(const std::map<std::string, std::string>& extra)
{
    std::map<std::string, std::string> keys = {
        {"Relaygate/ListeningPort", std::to_string(m_service.port())},
        {"Relaygate/ChallengeDir", m_challengeDir},
        {"Relaygate/BackoffPauseMillis", std::to_string(kBackoffPauseMillis)},
    };
    // Applied last, so a key in `extra` replaces the default of the same name.
    for (const auto& key : extra)
        keys[key.first] = key.second;
    m_env.writeConfig(m_domain, keys);
}

void ClientFixture::releaseHostLock()
{
    m_hostLock.reset();
}

void ClientFixture::acquireHostLock()
{
    if (!tryAcquireHostLock())
        throw std::runtime_error("cannot hold the service-host lock of " + m_domain);
}

bool ClientFixture::tryAcquireHostLock()
{
    std::unique_ptr<ServiceHostLock> lock(new ServiceHostLock(m_domain));
    std::string error;
    if (!lock->acquire(error))
        return false;
    // Stored only after it was acquired; a failed attempt leaves the member as it was.
    m_hostLock = std::move(lock);
    return true;
}

void ClientFixture::useStartableHost()
{
    configure({{"Relaygate/ServiceHost", RELAYGATE_FAKE_SERVICE_HOST}});
    // Tells tear-down that there may be a host process to stop.
    m_startedHost = true;
}

void ClientFixture::useUnstartableHost()
{
    configure({{"Relaygate/ServiceHost", m_env.root() + "/no-such-host"}});
}

void ClientFixture::stopStartedHost()
{
    if (m_startedHost)
        OmbrixStarter(m_domain).stop(10);
}

boost::shared_ptr<LocalMessage> ClientFixture::message(const std::string& topic, const std::string& type)
{
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    return boost::shared_ptr<LocalMessage>(new LocalMessage(properties));
}

std::string ClientFixture::writeChallenge(const std::string& name, const std::string& content) const
{
    const std::string path = m_challengeDir + "/" + name;
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace testing
}  // namespace relaygate
