#ifndef OMBRIX_CONFIGURATION_MANAGER_H
#define OMBRIX_CONFIGURATION_MANAGER_H

#include <string>

#include <ombrix/ConfigExport.h>
#include <ombrix/IKeyStorage.h>

// Read access to a configuration store.  Keys are "Section/Name"; key
// "Relaygate/ListeningPort" is `ListeningPort` of section `[Relaygate]`.
class OMBRIX_CONFIG_API ConfigurationManager {
public:
    enum Scope {
        MachineScope = 0,   // reserved; no store is kept for it
        DomainScope = 1     // the store of the process's default domain
    };

    // The default store of the scope: the one made by
    // DefaultConfigurationManager::createDefaultInstance, or the empty
    // domain's store before that.  Null for a scope without a store.  The
    // instance lives until the process ends.
    static ConfigurationManager* getDefaultInstance(const Scope& scope);

    virtual ~ConfigurationManager();

    // 0 and the value on success, otherwise an IKeyStorage::Error and
    // `value` untouched.  Every lookup reads the store afresh.
    virtual int getValue(const std::string& key, std::string& value) = 0;
};

#endif
