#include "DomainSession.h"

#include <iostream>

#include <ombrix/DefaultConfigurationManager.h>

#include <relaygate/Relaygate.h>

#include "TextEscape.h"

namespace relaygate {
namespace tool {

DomainSession::DomainSession(const std::string& domain)
{
    // The default domain's store is expected to appear on first use; a new
    // named one may well be a typing error.
    const bool created = DefaultConfigurationManager::createDefaultInstance(domain) == IKeyStorage::Created;
    if (created && domain != "default") {
        DefaultConfigurationManager store(domain);
        std::cerr << "relaygate: created the new domain \"" << escapeControls(domain) << "\" ("
                  << escapeControls(store.storePath()) << ", port "
                  << DefaultConfigurationManager::defaultPort(domain)
                  << "); check the name if you meant an existing one" << std::endl;
    }
    Relaygate::init(domain);
}

DomainSession::~DomainSession()
{
    Relaygate::shutdown();
}

}  // namespace tool
}  // namespace relaygate
