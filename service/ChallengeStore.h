#ifndef RELAYGATED_CHALLENGE_STORE_H
#define RELAYGATED_CHALLENGE_STORE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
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

    // At most `maxOutstanding` challenges wait for an answer, and at most
    // `maxPerOwner` of them for one owner (a connection), so that one
    // client cannot keep every other from signing in.
    ChallengeStore(std::string directory, std::chrono::seconds lifetime, std::size_t maxOutstanding,
                   std::size_t maxPerOwner);
    ~ChallengeStore();   // removes every file still outstanding

    ChallengeStore(const ChallengeStore&) = delete;
    ChallengeStore& operator=(const ChallengeStore&) = delete;

    // Creates the directory (0700) or checks the existing one (a real
    // directory of ours, not a symbolic link), and removes files that an
    // earlier instance left behind.
    bool prepare(std::string& error);

    enum class IssueResult { Issued, TooMany, Failed };
    // A new challenge for `owner`; `path` is the absolute path of its file.
    IssueResult issue(std::uint64_t owner, std::string& path, std::string& error);

    // True when `answer` is the secret of an outstanding challenge, which
    // is then used up (its file removed).  Every outstanding secret is
    // compared, each in constant time.
    bool consume(const std::string& answer);

    // Removes challenges older than the lifetime; returns how many.
    std::size_t expire(Clock::time_point now);

    // Removes every outstanding challenge and its file.
    void removeAll();

    std::size_t outstanding() const;
    const std::string& directory() const { return m_directory; }

private:
    struct Challenge {
        std::uint64_t owner = 0;
        std::string fileName;
        std::string secret;
        Clock::time_point expires;
    };

    void removeFile(const std::string& fileName);

    const std::string m_directory;
    const std::chrono::seconds m_lifetime;
    const std::size_t m_maxOutstanding;
    const std::size_t m_maxPerOwner;
    mutable std::mutex m_mutex;
    int m_dirFd;
    std::vector<Challenge> m_challenges;
};

}  // namespace service
}  // namespace relaygate

#endif
