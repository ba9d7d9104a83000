#include <loopback/PeerOwner.h>

#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

namespace {

// States of the kernel's socket table.  Only an entry with an inode belongs
// to a socket some process holds: a connection its process already closed
// (FIN_WAIT, TIME_WAIT and the like), a half-open request and a connection
// not yet accepted have none, and the table reports uid 0 for several of
// them, which must never pass for root.
constexpr unsigned char kEstablished = TCP_ESTABLISHED;
constexpr unsigned char kSynReceived = TCP_SYN_RECV;      // how the table reports a half-open request
constexpr unsigned char kNewSynReceived = 12;   // TCP_NEW_SYN_RECV
constexpr unsigned char kListen = TCP_LISTEN;

class NetlinkSocket {
public:
    NetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct Endpoint {
    int family = 0;
    std::uint16_t port = 0;      // network order
    std::uint32_t address[4] = {0, 0, 0, 0};
};

bool endpointOf(const sockaddr_storage& storage, Endpoint& endpoint)
{
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        endpoint.family = AF_INET;
        endpoint.port = in.sin_port;
        std::memcpy(endpoint.address, &in.sin_addr, sizeof in.sin_addr);
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        endpoint.family = AF_INET6;
        endpoint.port = in6.sin6_port;
        std::memcpy(endpoint.address, &in6.sin6_addr, sizeof in6.sin6_addr);
        return true;
    }
    return false;
}

enum class Lookup { Found, NotFound, Failed };

// One exact lookup in the kernel's table: the socket that would receive a
// segment sent from `remote` to `local`.  An established socket is found
// first; failing that, the listener of `local`'s port.
Lookup lookUp(const Endpoint& local, const Endpoint& remote, inet_diag_msg& found, std::string& error)
{
    NetlinkSocket netlink;
    if (netlink.fd() < 0) {
        error = std::string("cannot open the kernel's socket table: ") + std::strerror(errno);
        return Lookup::Failed;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = local.port;
    message.request.id.idiag_dport = remote.port;
    std::memcpy(message.request.id.idiag_src, local.address, sizeof local.address);
    std::memcpy(message.request.id.idiag_dst, remote.address, sizeof remote.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = std::string("cannot ask the kernel's socket table: ") + std::strerror(errno);
        return Lookup::Failed;
    }
    alignas(nlmsghdr) char reply[8192];
    ssize_t length;
    do {
        length = ::recv(netlink.fd(), reply, sizeof reply, 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        error = std::string("no answer from the kernel's socket table: ") + std::strerror(errno);
        return Lookup::Failed;
    }
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, static_cast<unsigned>(length));
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && failure->error == -ENOENT)
                return Lookup::NotFound;
            error = "the kernel's socket table refused the lookup";
            if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                error += std::string(": ") + std::strerror(-failure->error);
            return Lookup::Failed;
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            std::memcpy(&found, NLMSG_DATA(header), sizeof found);
            return Lookup::Found;
        }
    }
    error = "the kernel's socket table gave an answer that could not be read";
    return Lookup::Failed;
}

bool held(const inet_diag_msg& entry)
{
    return entry.idiag_inode != 0;
}

// A connection the service's kernel has completed but the service has not
// taken yet: its owner is the listener's.
bool awaitingAccept(const inet_diag_msg& entry)
{
    return !held(entry) && (entry.idiag_state == kEstablished || entry.idiag_state == kSynReceived ||
                            entry.idiag_state == kNewSynReceived);
}

bool ownerFrom(const inet_diag_msg& entry, bool listenerWanted, uid_t& owner, std::string& error)
{
    if (!held(entry) || (listenerWanted && entry.idiag_state != kListen)) {
        error = "the other end of the connection is not a socket any process holds";
        return false;
    }
    owner = static_cast<uid_t>(entry.idiag_uid);
    return true;
}

// Reads both ends of the connection; false when it has no two IP ends.
bool connectionEnds(int fd, Endpoint& local, Endpoint& remote, std::string& error)
{
    sockaddr_storage localAddress;
    sockaddr_storage remoteAddress;
    socklen_t localLength = sizeof localAddress;
    socklen_t remoteLength = sizeof remoteAddress;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&localAddress), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remoteAddress), &remoteLength) != 0) {
        error = std::string("the connection has no two ends: ") + std::strerror(errno);
        return false;
    }
    if (!endpointOf(localAddress, local) || !endpointOf(remoteAddress, remote) || local.family != remote.family) {
        error = "the connection is not TCP over IP";
        return false;
    }
    return true;
}

}  // namespace

bool serviceOwner(int fd, uid_t& owner, std::string& error)
{
    Endpoint local;
    Endpoint remote;
    if (!connectionEnds(fd, local, remote, error))
        return false;
    // The far end's own view: its local address is our remote one.
    inet_diag_msg entry;
    Lookup result = lookUp(remote, local, entry, error);
    if (result == Lookup::Failed)
        return false;
    if (result == Lookup::Found && !awaitingAccept(entry))
        return ownerFrom(entry, false, owner, error);

    // A connection the service has not taken yet belongs to no process; its
    // listener owns whatever it will accept.  Port 0 matches no established
    // socket, so the lookup falls through to the listener.
    Endpoint nobody = local;
    nobody.port = 0;
    result = lookUp(remote, nobody, entry, error);
    if (result == Lookup::Failed)
        return false;
    if (result == Lookup::NotFound) {
        error = "nothing on this machine listens at the other end of the connection";
        return false;
    }
    return ownerFrom(entry, true, owner, error);
}

bool clientOwner(int fd, uid_t& owner, std::string& error)
{
    std::uint64_t inode = 0;
    return clientSocket(fd, owner, inode, error);
}

bool clientSocket(int fd, uid_t& owner, std::uint64_t& inode, std::string& error)
{
    Endpoint local;
    Endpoint remote;
    if (!connectionEnds(fd, local, remote, error))
        return false;
    inet_diag_msg entry;
    Lookup result = lookUp(remote, local, entry, error);
    if (result == Lookup::Failed)
        return false;
    if (result == Lookup::NotFound || entry.idiag_state == kListen) {
        error = "the client's end of the connection is gone";
        return false;
    }
    inode = entry.idiag_inode;
    return ownerFrom(entry, false, owner, error);
}

bool isTrustedOwner(uid_t owner, std::string& error)
{
    const uid_t self = ::geteuid();
    if (owner == self || owner == 0)
        return true;
    error = "the other end of the connection belongs to user " + std::to_string(owner) + ", not to user " +
            std::to_string(self);
    return false;
}

}  // namespace loopback
