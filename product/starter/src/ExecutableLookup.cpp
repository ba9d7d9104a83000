/*
 * Decides which service host program to run. findServiceHost() asks the domain's configuration,
 * the environment, this library's folder and PATH in that order, and the first answer ends the
 * search. The two settings are returned as they stand, while the searched places must pass
 * isExecutableFile(). An empty result comes with a reason in `error`.
 */
#include "ExecutableLookup.h"

#include <cstdlib>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ombrix/DefaultConfigurationManager.h>

namespace ombrix {
namespace detail {

namespace {

const char kHostName[] = "relaygated";

// Any function of this library: dladdr on it names the library's file.
void anchor() {}

std::string besideThisLibrary()
{
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    std::string file(info.dli_fname);
    std::string::size_type slash = file.rfind('/');
    // The loader may report a relative name, which would depend on the working directory; that
    // counts as not found.
    if (file.empty() || file.front() != '/' || slash == std::string::npos)
        return std::string();
    // The slash is kept: "/opt/lib/libx.so" gives "/opt/lib/relaygated".
    return file.substr(0, slash + 1) + kHostName;
}

std::string onPath()
{
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return std::string();
    std::string list(path);
    std::string::size_type begin = 0;
    // For "/usr/bin:/bin" (13 characters) `begin` is 0, then 9, then 14, which ends the loop.
    while (begin <= list.size()) {
        std::string::size_type end = list.find(':', begin);
        if (end == std::string::npos)
            end = list.size();
        std::string dir = list.substr(begin, end - begin);
        // Empty and relative entries depend on the working directory: not
        // trusted.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + kHostName;
            if (isExecutableFile(candidate))
                return candidate;
        }
        begin = end + 1;
    }
    return std::string();
}

}  // namespace

bool isExecutableFile(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a program passes. The regular-file test keeps out
    // directories, where X_OK means leave to search.
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string findServiceHost(const std::string& domain, std::string& error)
{
    std::string configured;
    std::string reason;
    const int found = DefaultConfigurationManager(domain).getValue("Relaygate/ServiceHost", configured, reason);
    // A key set to an empty value counts as unset.
    if (found == IKeyStorage::Ok && !configured.empty())
        return configured;
    // Any other result ends the search, so a store that fails to answer is not passed over in
    // favour of a later source.
    if (found != IKeyStorage::Ok && found != IKeyStorage::NotFound) {
        error = reason;
        return std::string();
    }
    const char* fromEnvironment = std::getenv("RELAYGATE_SERVICE_HOST");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0')
        return fromEnvironment;
    std::string beside = besideThisLibrary();
    if (isExecutableFile(beside))
        return beside;
    std::string path = onPath();
    if (path.empty())
        error = "no service host program: Relaygate/ServiceHost and RELAYGATE_SERVICE_HOST are unset, and no "
                "relaygated is installed beside libombrix-starter.so or on PATH";
    return path;
}

}  // namespace detail
}  // namespace ombrix
