#ifndef RELAYGATE_TESTS_FEDERATION_FEDERATION_FIXTURE_H
#define RELAYGATE_TESTS_FEDERATION_FEDERATION_FIXTURE_H

// A federation test: a NATS cluster on loopback and sites of domain
// "plant", each as on a machine of its own.  Every site is stopped at the
// end and must exit cleanly; a failed test shows the sites' logs.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FederationSite.h"
#include "NatsCluster.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

class FederationTest : public ::testing::Test {
protected:
    static constexpr const char* kDomain = "plant";

    void TearDown() override;

    NatsCluster& makeCluster(std::size_t nodes, bool startNow = true, bool advertise = true);
    // A site with these keys, not started.
    FederationSite& makeSite(const std::string& name, const std::map<std::string, std::string>& keys);
    // A started site whose preferred server is the node, the others after it.
    FederationSite& federatedSite(const std::string& name, std::size_t node,
                                  std::map<std::string, std::string> keys = {});
    // The subject of a topic under the sites' default prefix.
    static std::string subjectOf(const std::string& topic);

    TestEnvironment m_env;
    std::unique_ptr<NatsCluster> m_cluster;
    std::vector<std::unique_ptr<FederationSite>> m_sites;
};

}  // namespace testing
}  // namespace relaygate

#endif
