#ifndef RELAYGATE_CLIENT_EXIT_HOOK_H
#define RELAYGATE_CLIENT_EXIT_HOOK_H

namespace relaygate {

// Makes sure the library's exit handler runs before the destruction of
// every object whose construction finished before this call: the handler
// stops the receiver thread (no sink is called once it has run) and ends the
// session, so that a process that exits without Relaygate::shutdown() frees
// its queue at the service at once.
//
// Exit handlers run in the reverse order of their registration, so the
// handler is registered anew at every call (a new sink, a new session),
// up to a bound; each run after the first does nothing.  Registered from
// this library, it also runs when the library is unloaded.
void armExitHook();

}  // namespace relaygate

#endif
