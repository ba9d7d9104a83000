#include "ClientFixture.h"

#include <fstream>
#include <stdexcept>

#include <sys/stat.h>

#include <relaygate/Relaygate.h>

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
    if (!m_hostLock)
        acquireHostLock();
    for (IMessageSink* sink : m_tracked)
        dispatcher()->removeSubscriber(sink, "");
}

void ClientFixture::configure(const std::map<std::string, std::string>& extra)
{
    std::map<std::string, std::string> keys = {
        {"Relaygate/ListeningPort", std::to_string(m_service.port())},
        {"Relaygate/ChallengeDir", m_challengeDir},
    };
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
    m_hostLock.reset(new ServiceHostLock(m_domain));
    std::string error;
    if (!m_hostLock->acquire(error))
        throw std::runtime_error("cannot hold the service-host lock: " + error);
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
