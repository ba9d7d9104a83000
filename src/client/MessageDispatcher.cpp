#include <relaygate/MessageDispatcher.h>

#include "client/RelaygateClientImpl.h"
#include "client/SessionRecovery.h"

MessageDispatcher* MessageDispatcher::getInstance()
{
    // Constructed once, also under concurrent first calls, and never
    // destroyed: a receiver thread that the host left running, or the exit
    // handler, may use it while the process's static objects go away.
    static RelaygateClientImpl* const dispatcher = new RelaygateClientImpl();
    return dispatcher;
}

MessageDispatcher::~MessageDispatcher() {}

std::uint64_t MessageDispatcher::sessionRecoveries()
{
    return relaygate::sessionsRenewed();
}
