/*
 * Builds the NATS cluster and the sites a test asks for under the environment's root, owns them,
 * and takes them down after the test. A test makes the cluster first, because federatedSite() asks
 * it for its server list. Sites are held by pointer, so a reference to one stays valid while more
 * are added.
 */
#include "FederationFixture.h"

#include <iostream>

#include "SubjectCodec.h"

namespace relaygate {
namespace testing {

void FederationTest::TearDown()
{
    for (auto& site : m_sites) {
        if (site->running()) {
            EXPECT_EQ(0, site->stop()) << "relaygated of site " << site->name() << " did not stop cleanly";
        }
    }
    // Sites are stopped before this check, so an unclean stop counts as a failure too and the logs
    // shown include the shutdown.
    if (HasFailure()) {
        for (auto& site : m_sites)
            std::cerr << "==== site " << site->name() << "\n" << site->log() << std::endl;
        if (m_cluster) {
            for (std::size_t i = 0; i < m_cluster->size(); ++i)
                std::cerr << "==== NATS node " << i << "\n" << m_cluster->logOf(i) << std::endl;
        }
    }
    m_sites.clear();
    m_cluster.reset();
}

NatsCluster& FederationTest::makeCluster(std::size_t nodes, bool startNow, bool advertise)
{
    m_cluster.reset(new NatsCluster(m_env.root(), nodes, startNow, advertise));
    return *m_cluster;
}

FederationSite& FederationTest::makeSite(const std::string& name, const std::map<std::string, std::string>& keys)
{
    m_sites.emplace_back(new FederationSite(m_env.root(), name, kDomain, keys));
    return *m_sites.back();
}

FederationSite& FederationTest::federatedSite(const std::string& name, std::size_t node,
                                              std::map<std::string, std::string> keys)
{
    // emplace leaves a key the caller has already set, so a test can override either value.
    keys.emplace("FederationServers", m_cluster->serverList(node));
    keys.emplace("FederationReconnectWaitMillis", "50");
    FederationSite& site = makeSite(name, keys);
    site.start();
    return site;
}

std::string FederationTest::subjectOf(const std::string& topic)
{
    return federation::subjectFor(std::string("relaygate.") + kDomain, topic);
}

}  // namespace testing
}  // namespace relaygate
