#include <relaygate/Relaygate.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace {

// Function-local statics: the identifier is usable from any other module's
// static initialisation, whatever the order in which modules load.
boost::mutex& domainMutex()
{
    static boost::mutex mutex;
    return mutex;
}

std::string& domainId()
{
    static std::string id;
    return id;
}

}  // namespace

Relaygate::Relaygate() {}

Relaygate::~Relaygate() {}

bool Relaygate::init(const std::string& id)
{
    if (id.empty())
        return false;
    boost::lock_guard<boost::mutex> lock(domainMutex());
    domainId() = id;
    return true;
}

std::string Relaygate::getDomainId()
{
    boost::lock_guard<boost::mutex> lock(domainMutex());
    return domainId();
}
