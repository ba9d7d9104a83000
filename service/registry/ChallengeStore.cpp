/*
 * Hands out short-lived secrets as files in a private directory and accepts each secret back once,
 * so that answering shows the caller could read the file. prepare must succeed before issue can;
 * it claims the directory and keeps a descriptor to it, through which files are then created and
 * removed. Each outstanding secret has an entry in a list kept in order of issue, and leaves it by
 * being consumed, by expiring, by making room for another client or at shutdown. One mutex guards
 * the list and the descriptor, and the methods ending in Locked expect it to be held.
 */
#include "ChallengeStore.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SecureRandom.h"

namespace relaygate {
namespace service {

namespace {

constexpr std::size_t kSecretBytes = 32;   // 256 bits
constexpr std::size_t kNameBytes = 16;

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace

// Touches no file. The descriptor stays at -1 until prepare succeeds, and issue refuses while it
// is negative.
ChallengeStore::ChallengeStore(std::string directory, std::chrono::seconds lifetime, Caps caps,
                               ProcessLookup processOf)
    : m_directory(std::move(directory)),
      m_lifetime(lifetime),
      m_caps(caps),
      m_processOf(std::move(processOf)),
      m_dirFd(-1)
{
}

ChallengeStore::~ChallengeStore()
{
    // Must come before the close, since the files are removed through that descriptor.
    removeAll();
    if (m_dirFd >= 0)
        ::close(m_dirFd);
}

bool ChallengeStore::prepare(std::string& error)
{
    // issue builds the paths it returns from this directory, and a relative one would mean
    // something else to a process with another working directory.
    if (m_directory.empty() || m_directory[0] != '/') {
        error = "the challenge directory must be an absolute path: " + m_directory;
        return false;
    }
    // An existing directory is accepted here because the checks that follow apply to it just as to
    // a new one.
    if (::mkdir(m_directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = systemError("cannot create the challenge directory " + m_directory);
        return false;
    }
    // O_NOFOLLOW refuses a symbolic link planted in place of the directory.
    int fd = ::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot open the challenge directory " + m_directory +
                            " (it must be a directory, not a symbolic link)");
        return false;
    }
    struct stat info {};
    // Tests the opened descriptor, not the path, so replacing the path in the meantime cannot
    // change what was checked.
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        error = "the challenge directory " + m_directory + " is not a directory owned by this user";
        return false;
    }
    // The mask includes the setuid, setgid and sticky bits, so 0755 and 02700 are both reset to
    // 0700.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        error = systemError("cannot make the challenge directory " + m_directory + " private");
        return false;
    }

    // Files of an instance that was killed: their secrets must not stay valid.
    int scanFd = ::dup(fd);
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
    // used up that way, and fd stays open to be kept.
    DIR* dir = scanFd >= 0 ? ::fdopendir(scanFd) : nullptr;
    if (dir == nullptr) {
        if (scanFd >= 0)
            ::close(scanFd);
        ::close(fd);
        error = systemError("cannot read the challenge directory " + m_directory);
        return false;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);

    // No member has changed up to here, so a failed call leaves the descriptor of an earlier one
    // in place.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dirFd >= 0)
        ::close(m_dirFd);
    m_dirFd = fd;
    return true;
}

// Takes the best identity available: the process found through the socket, the process recorded in
// the request, the socket, and last the connection. The two low bits tell the kinds apart, so the
// number 1234 gives 4937 as a process, 4938 as a socket and 4939 as a connection.
std::uint64_t ChallengeStore::clientKeyLocked(const Requester& owner) const
{
    // Tagged so that a pid, an inode and a connection number never meet.
    std::uint64_t process = owner.socket != 0 && m_processOf ? m_processOf(owner.socket) : 0;
    if (process == 0)
        process = owner.process;
    if (process != 0)
        return process << 2 | 1;
    if (owner.socket != 0)
        return owner.socket << 2 | 2;
    return owner.connection << 2 | 3;
}

// Drops the oldest challenge of the client holding the most, but only if that client holds
// strictly more than the one asking. Against a holder of 5, a client with 1 gets room; if the most
// anyone holds is 2 and the asker has 2, it is refused. One client thus cannot fill the store and
// shut the others out.
bool ChallengeStore::makeRoomLocked(std::uint64_t who)
{
    std::unordered_map<std::uint64_t, std::size_t> held;
    std::vector<std::uint64_t> keys;
    keys.reserve(m_challenges.size());
    for (const Challenge& challenge : m_challenges) {
        keys.push_back(clientKeyLocked(challenge.owner));
        ++held[keys.back()];
    }
    // This adds an entry of zero for a client that holds nothing, which the search below passes
    // over.
    const std::size_t own = held[who];
    std::uint64_t largest = 0;
    std::size_t most = 0;
    for (const auto& entry : held) {
        if (entry.second > most) {
            largest = entry.first;
            most = entry.second;
        }
    }
    if (most <= own)
        return false;
    // Its oldest: challenges are kept in the order they were issued.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == largest) {
            removeFile(m_challenges[i].fileName);
            m_challenges.erase(m_challenges.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

ChallengeStore::IssueResult ChallengeStore::issue(const Requester& who, std::string& path, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dirFd < 0) {
        error = "the challenge directory is not prepared";
        return IssueResult::Failed;
    }
    const std::uint64_t client = clientKeyLocked(who);
    std::size_t onConnection = 0;
    std::size_t ofClient = 0;
    for (const Challenge& outstanding : m_challenges) {
        onConnection += outstanding.owner.connection == who.connection ? 1 : 0;
        ofClient += clientKeyLocked(outstanding.owner) == client ? 1 : 0;
    }
    // The client's own caps are tested before room is made, so a client that has reached them
    // never costs another its challenge.
    if (onConnection >= m_caps.perConnection || ofClient >= m_caps.perProcess)
        return IssueResult::TooMany;
    if (m_challenges.size() >= m_caps.outstanding && !makeRoomLocked(client))
        return IssueResult::TooMany;

    Challenge challenge;
    challenge.owner = who;
    try {
        challenge.secret = randomHex(kSecretBytes);
        challenge.fileName = randomHex(kNameBytes) + ".challenge";
    } catch (const std::exception& e) {
        error = e.what();
        return IssueResult::Failed;
    }
    // O_EXCL makes a name that already exists an error instead of reusing the file, and mode 0600
    // leaves it readable by its owner only.
    int fd = ::openat(m_dirFd, challenge.fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd < 0) {
        error = systemError("cannot create a challenge file");
        return IssueResult::Failed;
    }
    // The newline is only in the file. Answers are compared with the bare secret, so a reader has
    // to strip it.
    std::string content = challenge.secret + "\n";
    bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = systemError("cannot write a challenge file");
        ::unlinkat(m_dirFd, challenge.fileName.c_str(), 0);
        return IssueResult::Failed;
    }
    // The lifetime starts once the file is complete, and the entry is added last, so a failure
    // above leaves nothing in the list.
    challenge.expires = Clock::now() + m_lifetime;
    path = m_directory + "/" + challenge.fileName;
    m_challenges.push_back(std::move(challenge));
    return IssueResult::Issued;
}

bool ChallengeStore::consume(const std::string& answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t match = m_challenges.size();
    // Goes through the whole list even after a match, so the time taken does not tell where the
    // match was. An index equal to the size means none was found.
    for (std::size_t i = 0; i < m_challenges.size(); ++i) {
        if (constantTimeEqual(m_challenges[i].secret, answer))
            match = i;
    }
    if (match == m_challenges.size() || answer.empty())
        return false;
    removeFile(m_challenges[match].fileName);
    m_challenges.erase(m_challenges.begin() + static_cast<std::ptrdiff_t>(match));
    return true;
}

std::size_t ChallengeStore::expire(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t removed = 0;
    for (auto it = m_challenges.begin(); it != m_challenges.end();) {
        // The end of the lifetime counts as expired: with 30 seconds, a challenge is removed at
        // second 30 exactly.
        if (it->expires <= now) {
            removeFile(it->fileName);
            it = m_challenges.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

void ChallengeStore::removeAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Challenge& challenge : m_challenges)
        removeFile(challenge.fileName);
    m_challenges.clear();
}

std::size_t ChallengeStore::outstanding() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_challenges.size();
}

// Callers hold the mutex. The result of unlinkat is ignored, so a file that is already gone does
// not keep its entry from being dropped.
void ChallengeStore::removeFile(const std::string& fileName)
{
    if (m_dirFd >= 0)
        ::unlinkat(m_dirFd, fileName.c_str(), 0);
}

}  // namespace service
}  // namespace relaygate
