#include <relaygate/MessageDispatcher.h>

#include "client/RelaygateClientImpl.h"

MessageDispatcher* MessageDispatcher::getInstance()
{
    // Constructed once, also under concurrent first calls, and destroyed at
    // process exit.
    static RelaygateClientImpl dispatcher;
    return &dispatcher;
}

MessageDispatcher::~MessageDispatcher() {}
