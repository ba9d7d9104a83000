#ifndef OMBRIX_STARTER_LOCK_FILE_H
#define OMBRIX_STARTER_LOCK_FILE_H

#include <string>

#include <sys/types.h>

namespace ombrix {
namespace detail {

// <runtime dir>/<stem>.lock of the domain; empty and a reason when the
// domain is not a plain name or the runtime directory is refused.
std::string lockFilePath(const std::string& domain, std::string& error);

// True while some open file description holds the file's flock
// exclusively.  Missing or odd files count as not held.
bool isLockHeld(const std::string& path);

// isLockHeld for the domain's lock file, for callers that ask at every call:
// the validated lock path and an open descriptor of the file are kept per
// domain (and per environment that names the runtime directory), so that a
// held lock costs one flock.  A "not held" answer is checked again on a fresh
// open, so that a lock file replaced since is not missed.  False and a
// reason when the domain or the runtime directory is refused.
bool probeDomainLock(const std::string& domain, std::string& error);

// The process id written in the lock file; 0 when there is none that
// reads as a plain positive number.
pid_t readHolderPid(const std::string& path);

}  // namespace detail
}  // namespace ombrix

#endif
