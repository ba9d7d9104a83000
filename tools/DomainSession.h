#ifndef RELAYGATE_TOOL_DOMAIN_SESSION_H
#define RELAYGATE_TOOL_DOMAIN_SESSION_H

#include <string>

namespace relaygate {
namespace tool {

// The tool's use of one domain for the length of a command: the domain's
// store is made if it is new (and the user told so, since a mistyped
// --domain makes a new domain), the library is pointed at it, and the
// session is ended when the command is done, so that the service frees the
// session's queue at once.
class DomainSession {
public:
    explicit DomainSession(const std::string& domain);
    ~DomainSession();

    DomainSession(const DomainSession&) = delete;
    DomainSession& operator=(const DomainSession&) = delete;
};

}  // namespace tool
}  // namespace relaygate

#endif
