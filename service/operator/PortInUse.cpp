/*
 * Builds the end of a port-in-use message: who holds the port, if that can be found, then the
 * setting to change and where it is kept.
 */
#include "PortInUse.h"

#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <loopback/PortHolder.h>
#include <ombrix/DefaultConfigurationManager.h>

namespace relaygate {
namespace service {

namespace {

std::string userName(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, hence the fallback of 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // For an unknown uid getpwuid_r may return 0 and leave found null, so both are tested. An
    // empty result makes the hint show the uid alone.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return found->pw_name;
    return std::string();
}

}  // namespace

std::string portInUseHint(const std::string& domain, unsigned short port)
{
    std::string hint;
    uid_t holder = 0;
    if (loopback::portHolder(port, holder)) {
        const std::string name = userName(holder);
        hint = " by uid " + std::to_string(holder) + (name.empty() ? std::string() : " (" + name + ")");
        if (holder == ::geteuid())
            hint += ", this user (another domain's service or another program)";
    }
    const std::string store = DefaultConfigurationManager(domain).storePath();
    hint += "; give domain \"" + domain + "\" a free port with ListeningPort in [Relaygate] of " +
            (store.empty() ? std::string("its configuration store") : store);
    return hint;
}

}  // namespace service
}  // namespace relaygate
