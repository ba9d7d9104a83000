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

std::string chooseRuntimeDirectory()
{
    std::string dir = environmentValue("RELAYGATE_RUNTIME_DIR");
    if (!dir.empty())
        return dir;
    std::string xdg = environmentValue("XDG_RUNTIME_DIR");
    if (!xdg.empty())
        return xdg + "/relaygate";
    return "/tmp/relaygate-" + std::to_string(::getuid());
}

}  // namespace

bool runtimeDirectory(std::string& path, std::string& error)
{
    const std::string dir = chooseRuntimeDirectory();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the runtime directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    // lstat after mkdir: in a shared folder such as /tmp someone else may
    // have made the name first, as a link or with their own permissions.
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
    return domain.empty() ? std::string("default") : domain;
}

}  // namespace ombrix
