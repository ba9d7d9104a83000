#include "PortPicker.h"

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace relaygate {
namespace testing {

namespace {

constexpr unsigned kLowest = 10000;

unsigned ephemeralStart()
{
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low >> high) || low <= kLowest + 1000)
        low = 32768;
    return low;
}

bool bindable(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// Holds the port's lock file until the process ends; false when another
// process holds it.
bool reserve(unsigned short port)
{
    static const std::string directory = [] {
        std::string path = boost::filesystem::temp_directory_path().string() + "/relaygate-test-ports";
        ::mkdir(path.c_str(), 01777);
        ::chmod(path.c_str(), 01777);
        return path;
    }();
    const std::string path = directory + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;   // the descriptor stays open: the lock lasts as long as the process
}

}  // namespace

unsigned short pickUnusedPort()
{
    static std::mutex mutex;
    static std::set<unsigned short> handedOut;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<unsigned> choose(kLowest, ephemeralStart() - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unsigned short port = static_cast<unsigned short>(choose(random));
        if (handedOut.count(port) == 0 && reserve(port) && bindable(port)) {
            handedOut.insert(port);
            return port;
        }
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace testing
}  // namespace relaygate
