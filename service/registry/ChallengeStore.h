#ifndef RELAYGATED_CHALLENGE_STORE_H
#define RELAYGATED_CHALLENGE_STORE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace relaygate {
namespace service {

// Outstanding authentication challenges.  Each is a random secret written
// to its own file (0600, random name) in a private directory (0700): only a
// client running as our user can read it back to us.
class ChallengeStore {
public:
    using Clock = std::chrono::steady_clock;

    // Who asks for a challenge: its connection, and as far as the kernel
    // tells, its socket and the process holding it (0 when unknown).
    struct Requester {
        std::uint64_t connection = 0;
        std::uint64_t socket = 0;
        std::uint64_t process = 0;
    };

    // The process holding a socket now, as far as known; 0 when unknown.
    using ProcessLookup = std::function<std::uint64_t(std::uint64_t socket)>;

    struct Caps {
        std::size_t outstanding = 1024;   // in all
        std::size_t perConnection = 8;
        std::size_t perProcess = 64;
    };

    // At most `caps.perConnection` challenges wait for an answer for one
    // connection and `caps.perProcess` for one client process, so that one
    // client cannot keep every other from signing in; when all
    // `caps.outstanding` wait, the client holding most gives up its oldest
    // to one that holds fewer.
    ChallengeStore(std::string directory, std::chrono::seconds lifetime, Caps caps,
                   ProcessLookup processOf = ProcessLookup());
    ~ChallengeStore();   // removes every file still outstanding

    ChallengeStore(const ChallengeStore&) = delete;
    ChallengeStore& operator=(const ChallengeStore&) = delete;

    // Creates the directory (0700) or checks the existing one (a real
    // directory of ours, not a symbolic link), and removes files that an
    // earlier instance left behind.
    bool prepare(std::string& error);

    enum class IssueResult { Issued, TooMany, Failed };
    // A new challenge for `who`; `path` is the absolute path of its file.
    IssueResult issue(const Requester& who, std::string& path, std::string& error);

    // True when `answer` is the secret of an outstanding challenge, which
    // is then used up (its file removed).  Every outstanding secret is
    // compared, each in constant time.
    bool consume(const std::string& answer);

    // Removes challenges older than the lifetime; returns how many.
    std::size_t expire(Clock::time_point now);

    // Removes every outstanding challenge and its file.
    void removeAll();

    std::size_t outstanding() const;
    // True once so many challenges wait that a client's process matters:
    // below it, no process can be over its cap.
    bool crowded() const { return outstanding() >= m_caps.perProcess; }
    const std::string& directory() const { return m_directory; }

private:
    struct Challenge {
        Requester owner;
        std::string fileName;
        std::string secret;
        Clock::time_point expires;
    };

    void removeFile(const std::string& fileName);
    // Whose a challenge counts as: its process as known now, else as known
    // when it was issued, else its socket, else its connection.
    std::uint64_t clientKeyLocked(const Requester& owner) const;
    // Makes room for `who` in a full store; false when it holds as many as
    // anyone and must wait.
    bool makeRoomLocked(std::uint64_t who);

    const std::string m_directory;
    const std::chrono::seconds m_lifetime;
    const Caps m_caps;
    const ProcessLookup m_processOf;
    mutable std::mutex m_mutex;
    int m_dirFd;
    std::vector<Challenge> m_challenges;
};

}  // namespace service
}  // namespace relaygate

#endif
