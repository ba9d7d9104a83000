#ifndef RELAYGATE_CLIENT_LAST_ERROR_H
#define RELAYGATE_CLIENT_LAST_ERROR_H

#include <string>

namespace relaygate {

// Why the last dispatcher operation of the calling thread failed, for
// Relaygate::lastError().  Kept in a fixed buffer per thread, which needs no
// destructor: an operation made from a static destructor after the thread's
// other thread-local objects are gone still finds it.  Longer texts are cut.
void setLastError(const std::string& reason);
void clearLastError();
std::string lastError();

}  // namespace relaygate

#endif
