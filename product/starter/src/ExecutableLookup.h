#ifndef OMBRIX_STARTER_EXECUTABLE_LOOKUP_H
#define OMBRIX_STARTER_EXECUTABLE_LOOKUP_H

#include <string>

namespace ombrix {
namespace detail {

// The service host executable of a domain: "Relaygate/ServiceHost" of the
// domain's store, else $RELAYGATE_SERVICE_HOST, else `relaygated` beside this
// library's file, else `relaygated` on PATH.  A configured path is returned
// as it is (the caller checks it); the two fallbacks only when they name an
// executable file by an absolute path.  Empty, and a reason in `error`, when
// nothing is found or the store cannot be trusted or read (its ServiceHost
// could then be anything).
std::string findServiceHost(const std::string& domain, std::string& error);

// An absolute path naming an executable regular file.  Relative paths are
// refused: they would name a different file in every working directory.
bool isExecutableFile(const std::string& path);

}  // namespace detail
}  // namespace ombrix

#endif
