/*
 * Looks a port up by reading the IPv4 and then the IPv6 table row by row and ranking each matching
 * row as bound or listening. scanTable yields one table's best rank and its uid; portHolder then
 * picks between the two. Nothing is kept between calls, so the answer can be stale once returned.
 */
#include <loopback/PortHolder.h>

#include <fstream>
#include <sstream>

namespace loopback {

namespace {

constexpr unsigned int kListenState = 0x0A;

// Ordered from weakest to strongest: the comparisons in scanTable and portHolder rely on it.
enum class Match { None, Bound, Listening };

// One table: "sl local_address rem_address st tx:rx tr:when retrnsmt uid
// timeout inode ...", addresses as HEX:PORT in hexadecimal.  An entry
// without an inode is a connection its process has closed already.
Match scanTable(const std::string& path, unsigned short port, uid_t& holder)
{
    std::ifstream table(path);
    std::string line;
    if (!std::getline(table, line))
        return Match::None;   // missing, or not even a header
    Match best = Match::None;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0, timeout = 0, inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || inode == 0)
            continue;
        unsigned long localPort = 0;
        unsigned long stateCode = 0;
        try {
            // The port is hexadecimal: 0100007F:1F90 gives 1F90, which is 8080.
            localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
            stateCode = std::stoul(state, nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (localPort != port)
            continue;
        const Match match = stateCode == kListenState ? Match::Listening : Match::Bound;
        // Strictly greater, so the first row of a rank keeps its uid and a bound row never
        // replaces a listening one.
        if (match > best) {
            best = match;
            holder = static_cast<uid_t>(uid);
        }
    }
    return best;
}

}  // namespace

bool portHolder(unsigned short port, uid_t& holder)
{
    return portHolder(port, holder, "/proc/net");
}

bool portHolder(unsigned short port, uid_t& holder, const std::string& tablesDirectory)
{
    uid_t found4 = 0, found6 = 0;
    const Match v4 = scanTable(tablesDirectory + "/tcp", port, found4);
    const Match v6 = scanTable(tablesDirectory + "/tcp6", port, found6);
    if (v4 == Match::None && v6 == Match::None)
        return false;
    // On equal ranks the IPv4 owner wins; without a match, holder stays untouched.
    holder = v4 >= v6 ? found4 : found6;
    return true;
}

}  // namespace loopback
