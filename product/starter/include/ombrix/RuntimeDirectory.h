#ifndef OMBRIX_RUNTIME_DIRECTORY_H
#define OMBRIX_RUNTIME_DIRECTORY_H

#include <string>

#include <ombrix/StarterExport.h>

namespace ombrix {

// The per-user directory of the service hosts' lock files and challenge
// files: $RELAYGATE_RUNTIME_DIR, else $XDG_RUNTIME_DIR/relaygate, else
// $XDG_STATE_HOME/relaygate when XDG_STATE_HOME is absolute, else
// <home>/.local/state/relaygate (home from $HOME or the account).  Never a
// shared folder such as /tmp, where another user could take the name first.
// Created 0700, with the missing parents, when absent; refused (false and a
// reason in `error`) unless it is a real directory owned by the user and not
// writable by group or others.
OMBRIX_STARTER_API bool runtimeDirectory(std::string& path, std::string& error);

// "<domain>" for a plain domain name, "default" for the empty domain, empty
// for anything else; the stem of the domain's files in the runtime directory.
OMBRIX_STARTER_API std::string domainFileStem(const std::string& domain);

}  // namespace ombrix

#endif
