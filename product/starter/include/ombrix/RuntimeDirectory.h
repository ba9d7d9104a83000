#ifndef OMBRIX_RUNTIME_DIRECTORY_H
#define OMBRIX_RUNTIME_DIRECTORY_H

#include <string>

#include <ombrix/StarterExport.h>

namespace ombrix {

// The per-user directory of the service hosts' lock files and challenge
// files: $RELAYGATE_RUNTIME_DIR, else $XDG_RUNTIME_DIR/relaygate, else
// /tmp/relaygate-<uid>.  Created 0700 when missing; refused (false and a
// reason in `error`) when it is a symbolic link or not a directory owned by
// the user.
OMBRIX_STARTER_API bool runtimeDirectory(std::string& path, std::string& error);

// "<domain>" for a plain domain name, "default" for the empty domain, empty
// for anything else; the stem of the domain's files in the runtime directory.
OMBRIX_STARTER_API std::string domainFileStem(const std::string& domain);

}  // namespace ombrix

#endif
