/*
 * Settles which directory holds the domains' lock files, creates it when missing, and accepts it
 * only as a real directory of the effective user that group and others cannot write to. The path
 * is chosen from the environment, then made, then examined, and the caller's path is set only once
 * every check has passed. The file stem of a domain is worked out apart from this, and
 * lockFilePath joins the two.
 */
#include <ombrix/RuntimeDirectory.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <ombrix/DefaultConfigurationManager.h>

namespace ombrix {

namespace {

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool chooseRuntimeDirectory(std::string& dir, std::string& error)
{
    // The first usable variable wins, and an empty one counts as unset. This one names the
    // directory itself; the later choices get a relaygate folder below them.
    dir = environmentValue("RELAYGATE_RUNTIME_DIR");
    if (!dir.empty())
        return true;
    std::string xdg = environmentValue("XDG_RUNTIME_DIR");
    if (!xdg.empty()) {
        dir = xdg + "/relaygate";
        return true;
    }
    // XDG asks for relative values to be ignored.
    std::string state = environmentValue("XDG_STATE_HOME");
    if (!state.empty() && state.front() == '/') {
        dir = state + "/relaygate";
        return true;
    }
    std::string home = DefaultConfigurationManager::homeDirectory();
    if (home.empty()) {
        error = "no runtime directory: neither RELAYGATE_RUNTIME_DIR, XDG_RUNTIME_DIR, XDG_STATE_HOME nor a home "
                "folder is known";
        return false;
    }
    dir = home + "/.local/state/relaygate";
    return true;
}

// mkdir -p: every folder made here gets 0700; existing ones are left alone.
bool makeDirectories(const std::string& dir, std::string& error)
{
    // Starting at 1 keeps a leading slash from giving an empty prefix: /run/relaygate is made as
    // /run, then /run/relaygate.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        const std::string prefix = dir.substr(0, pos);
        // EEXIST also comes back for a file or a link of that name, so the kind of the last
        // component is left to the checks in runtimeDirectory.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create the runtime directory " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

bool runtimeDirectory(std::string& path, std::string& error)
{
    std::string dir;
    if (!chooseRuntimeDirectory(dir, error))
        return false;
    if (!makeDirectories(dir, error))
        return false;
    // lstat after mkdir: someone else may have made the name first, as a
    // link or with their own permissions.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        error = "cannot examine the runtime directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        error = "the runtime directory " + dir + " is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "the runtime directory " + dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = "the runtime directory " + dir + " belongs to another user";
        return false;
    }
    // Write permission here would let others replace a lock file. Reading is no obstacle: 0755
    // passes, 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "the runtime directory " + dir + " is writable by other users";
        return false;
    }
    path = dir;
    return true;
}

std::string domainFileStem(const std::string& domain)
{
    if (!DefaultConfigurationManager::isPlainDomainName(domain))
        return std::string();
    // The empty domain needs a stem too, since lockFilePath takes an empty result as a refused
    // name.
    return domain.empty() ? std::string("default") : domain;
}

}  // namespace ombrix
