#include "client/ExitHook.h"

#include <atomic>
#include <cstdlib>

#include <relaygate/MessageDispatcher.h>

#include "client/RelaygateClientImpl.h"

namespace relaygate {

namespace {

// Each registration is one entry in the C library's exit list.
const int kMaxRegistrations = 1024;

std::atomic<int> s_registrations(0);
std::atomic<bool> s_handled(false);

void onExit()
{
    if (s_handled.exchange(true))
        return;
    if (RelaygateClientImpl* client = dynamic_cast<RelaygateClientImpl*>(MessageDispatcher::getInstance()))
        client->endAtExit();
}

}  // namespace

void armExitHook()
{
    if (s_handled.load() || s_registrations.fetch_add(1) >= kMaxRegistrations)
        return;
    std::atexit(onExit);
}

}  // namespace relaygate
