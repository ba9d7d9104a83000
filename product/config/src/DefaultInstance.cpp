/*
 * Keeps one store per domain in a process-wide registry and remembers which one is current. Both
 * entry points take the mutex, so selecting and fetching can run from several threads at once.
 * Selecting only moves the current pointer; stores already made are reused.
 */
#include "DefaultInstance.h"

#include <map>
#include <memory>
#include <mutex>

#include <ombrix/DefaultConfigurationManager.h>

namespace ombrix {
namespace detail {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<DefaultConfigurationManager>> stores;
    ConfigurationManager* current = nullptr;

    // Under `mutex`.
    ConfigurationManager* storeOf(const std::string& domain)
    {
        // operator[] inserts a null entry for a new domain, which is filled just below; a domain
        // asked for twice gives the same pointer.
        std::unique_ptr<DefaultConfigurationManager>& store = stores[domain];
        if (!store)
            store.reset(new DefaultConfigurationManager(domain));
        return store.get();
    }
};

Registry& registry()
{
    // Never destroyed: callers may hold the pointers until the process ends.
    static Registry* const instance = new Registry();
    return *instance;
}

}  // namespace

ConfigurationManager* currentDefaultInstance()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.current == nullptr)
        r.current = r.storeOf(std::string());
    return r.current;
}

void selectDefaultInstance(const std::string& domain)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.current = r.storeOf(domain);
}

}  // namespace detail
}  // namespace ombrix
