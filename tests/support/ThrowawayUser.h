#ifndef RELAYGATE_TESTS_THROWAWAY_USER_H
#define RELAYGATE_TESTS_THROWAWAY_USER_H

// Another local user for the tests of what a user of another uid can reach.
// Only root can make one; elsewhere `available()` is false and says why, and
// the tests skip.  The account is made with useradd and removed again.

#include <string>
#include <vector>

#include <sys/types.h>

namespace relaygate {
namespace testing {

class ThrowawayUser {
public:
    ThrowawayUser();
    ~ThrowawayUser();   // ends the user's processes and removes the account

    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool available() const { return m_uid != static_cast<uid_t>(-1); }
    // Why there is no user (not root, no useradd, ...).
    const std::string& reason() const { return m_reason; }

    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }

    // Starts `argv` as this user (runuser), with the environment given as
    // NAME=value strings plus the caller's sanitizer options; returns its
    // pid.  The process is ended by the destructor at the latest.
    pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

private:
    std::string m_name;
    uid_t m_uid;
    std::string m_reason;
    std::vector<pid_t> m_children;
};

}  // namespace testing
}  // namespace relaygate

#endif
