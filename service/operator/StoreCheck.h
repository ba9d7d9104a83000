#ifndef RELAYGATED_STORE_CHECK_H
#define RELAYGATED_STORE_CHECK_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ConfigValues.h"
#include "ServiceConfig.h"
#include "federation/FederationConfig.h"

namespace relaygate {
namespace service {

// What the domain's store gives the service, read the one way that both the
// start and --check (and SIGHUP) use, so that they never disagree.
struct StoreVerdict {
    // One line each: every key refused, not only the first.  None: the
    // service can start with this store.
    std::vector<std::string> errors;
    // Keys of [Relaygate] that neither the service nor the client library
    // nor the starter reads (a typo, mostly), each with the known key
    // nearest to it.
    std::vector<std::string> warnings;
    ServiceConfig service;
    federation::FederationConfig federation;
    // The keys of [Relaygate] as the store has them, values trimmed.
    std::map<std::string, std::string> written;
    // The names of the keys the service reads.
    std::set<std::string> known;

    bool usable() const { return errors.empty(); }
};

// Reads every key through `lookup`.  A refused key is left out and the
// reading done again, until nothing more is refused, so that each bad key is
// named once; a store that cannot be read at all gives one error.
// `written` is what the store holds in [Relaygate] (names and values), for
// the unknown-key warnings; `defaultPort` the port when ListeningPort is
// absent, `domainStem` the domain's file stem.
StoreVerdict examineLookup(const ConfigLookup& lookup, const std::map<std::string, std::string>& written,
                           unsigned short defaultPort, const std::string& domainStem);

// The same for the domain's store, with LogFile opened as the start would
// open it (without creating it).
StoreVerdict examineStore(const std::string& domain);

// The known key nearest to an unknown one (a typo, another case), or empty
// when none is near.
std::string nearestKey(const std::string& unknown, const std::vector<std::string>& known);

// The [Relaygate] keys whose values differ between two readings, one
// having a key the other lacks included; sorted.
std::vector<std::string> changedKeys(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after);

}  // namespace service
}  // namespace relaygate

#endif
