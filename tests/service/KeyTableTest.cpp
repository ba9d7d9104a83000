// The manual page of relaygated names every key the service reads, and no
// key it does not: the keys are the ones readServiceConfig and
// readFederationConfig ask the store for, so a key added to either shows
// here without a list to keep.

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <ombrix/IKeyStorage.h>

#include "FederationConfig.h"
#include "ServiceConfig.h"

namespace relaygate {
namespace service {
namespace {

// Every key a reader asks for; `present` are answered with their value,
// every other is absent.
std::set<std::string> keysAskedFor(const std::function<bool(const ConfigLookup&)>& reader,
                                   const std::map<std::string, std::string>& present = {})
{
    std::set<std::string> asked;
    ConfigLookup lookup = [&asked, &present](const std::string& key, std::string& value) {
        const std::string prefix = "Relaygate/";
        EXPECT_EQ(0u, key.rfind(prefix, 0)) << key;
        asked.insert(key.substr(prefix.size()));
        auto found = present.find(key.substr(prefix.size()));
        if (found == present.end())
            return static_cast<int>(IKeyStorage::NotFound);
        value = found->second;
        return 0;
    };
    EXPECT_TRUE(reader(lookup));
    return asked;
}

std::set<std::string> serviceKeys()
{
    std::set<std::string> keys = keysAskedFor([](const ConfigLookup& lookup) {
        ServiceConfig config;
        std::string error;
        return readServiceConfig(lookup, config, error);
    });
    // With federation on, the reader asks for the rest of its keys.
    std::set<std::string> federation = keysAskedFor(
        [](const ConfigLookup& lookup) {
            federation::FederationConfig config;
            std::string error;
            return federation::readFederationConfig(lookup, "default", config, error);
        },
        {{"FederationServers", "nats://127.0.0.1:4222"}});
    keys.insert(federation.begin(), federation.end());
    return keys;
}

// The keys of sections CONFIGURATION and FEDERATION: the ".B" line after
// each ".TP", where a line may name two keys ("A, B").
std::set<std::string> manualPageKeys(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::set<std::string> keys;
    std::string line, section, previous;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0)
            section = line.substr(4);
        if ((section == "CONFIGURATION" || section == "FEDERATION") && previous == ".TP" && line.rfind(".B ", 0) == 0) {
            std::istringstream names(line.substr(3));
            std::string name;
            while (std::getline(names, name, ',')) {
                name.erase(0, name.find_first_not_of(' '));
                keys.insert(name);
            }
        }
        previous = line;
    }
    return keys;
}

std::string listOf(const std::set<std::string>& keys)
{
    std::string text;
    for (const std::string& key : keys)
        text += (text.empty() ? "" : ", ") + key;
    return text;
}

TEST(ManualPage, NamesExactlyTheKeysTheServiceReads)
{
    const std::set<std::string> read = serviceKeys();
    const std::set<std::string> documented = manualPageKeys(RELAYGATED_MAN_PAGE);
    ASSERT_TRUE(read.count("ListeningPort"));
    ASSERT_TRUE(read.count("FederationServers"));
    std::set<std::string> undocumented, unknown;
    for (const std::string& key : read)
        if (!documented.count(key))
            undocumented.insert(key);
    for (const std::string& key : documented)
        if (!read.count(key))
            unknown.insert(key);
    EXPECT_TRUE(undocumented.empty()) << "read but not in relaygated(8): " << listOf(undocumented);
    EXPECT_TRUE(unknown.empty()) << "in relaygated(8) but never read: " << listOf(unknown);
}

}  // namespace
}  // namespace service
}  // namespace relaygate
