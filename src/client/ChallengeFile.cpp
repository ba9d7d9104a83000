/*
 * Gets a challenge's answer in steps whose order matters: resolve the folder and the named path,
 * compare them, open the file, check the open descriptor, then read. Paths are compared only in
 * resolved form, as links or ".." would defeat a comparison of text. A failed check gives the
 * empty string, whatever the cause.
 */
#include "client/ChallengeFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relaygate {

namespace {

// Leading white space beyond this is not a challenge file's doing.
const std::size_t kMaxLeadingSpace = 65536;

// realpath() allocates the buffer when given null, so it is freed here. It fails for a path that
// does not exist.
bool resolve(const std::string& path, std::string& resolved)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return false;
    resolved = real;
    std::free(real);
    return true;
}

// The slash after the prefix matters: "/run/ab/x" begins with "/run/a", but has 'b' at index 6.
// The root is treated apart because it already ends in its slash. The directory itself does not
// count as inside.
bool insideDirectory(const std::string& file, const std::string& directory)
{
    if (directory == "/")
        return file.size() > 1;
    return file.size() > directory.size() + 1 && file.compare(0, directory.size(), directory) == 0 &&
           file[directory.size()] == '/';
}

// The classic locale's white space, as a stream's word extraction sees it.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Closes the descriptor on every way out of the reader. A copy would close the same number twice,
// so copying is deleted.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The word may span several reads, so it and the count of skipped blanks live outside the loop. It
// ends at white space, at end of file or at the size limit; a read interrupted by a signal is
// repeated.
std::string readFirstWord(int fd)
{
    std::string word;
    std::size_t skipped = 0;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return word;
        for (ssize_t i = 0; i < got; ++i) {
            char c = buffer[i];
            if (isSpace(c)) {
                if (!word.empty())
                    return word;
                if (++skipped > kMaxLeadingSpace)
                    return std::string();
                continue;
            }
            word.push_back(c);
            if (word.size() == kMaxChallengeAnswer)
                return word;
        }
    }
}

}  // namespace

std::string readChallengeAnswer(const std::string& path, const std::string& challengeDir)
{
    if (path.empty() || challengeDir.empty())
        return std::string();

    std::string directory;
    std::string file;
    if (!resolve(challengeDir, directory) || !resolve(path, file) || !insideDirectory(file, directory))
        return std::string();

    // O_NOFOLLOW: the last component cannot have become a link since it was
    // resolved; O_NONBLOCK: opening a FIFO does not wait for a writer.
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return std::string();

    // Asks the open descriptor, not the path, so the answer concerns the very file read below. A
    // FIFO that opened without waiting is turned away here.
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return std::string();

    return readFirstWord(fd.get());
}

}  // namespace relaygate
