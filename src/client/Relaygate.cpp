#include <relaygate/Relaygate.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <relaygate/MessageDispatcher.h>

#include "client/LastError.h"
#include "client/RelaygateClientImpl.h"

namespace {

// Made on first use, from any other module's static initialisation, and
// never destroyed: a receiver thread may read the identifier while the
// process exits.
boost::mutex& domainMutex()
{
    static boost::mutex* const mutex = new boost::mutex;
    return *mutex;
}

std::string& domainId()
{
    static std::string* const id = new std::string;
    return *id;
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

void Relaygate::shutdown()
{
    if (RelaygateClientImpl* client = dynamic_cast<RelaygateClientImpl*>(MessageDispatcher::getInstance()))
        client->shutdown();
}

std::string Relaygate::lastError()
{
    return relaygate::lastError();
}
