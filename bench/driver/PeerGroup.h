#ifndef RELAYGATE_BENCH_PEER_GROUP_H
#define RELAYGATE_BENCH_PEER_GROUP_H

// A group of the benchmark's helper processes (relaygate_bench_peer) doing
// the same job: they share one report pipe, which the driver reads, and one
// control pipe, on which the driver says "go" (a byte per peer) and
// "finish" (by closing it).  Every peer is the same executable, so a
// thousand of them share its pages.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "PeerReport.h"

namespace relaygate {
namespace bench {

class PeerGroup {
public:
    explicit PeerGroup(std::string peerPath);
    ~PeerGroup();   // finishes the peers, killing those that do not end

    PeerGroup(const PeerGroup&) = delete;
    PeerGroup& operator=(const PeerGroup&) = delete;

    // Starts one more peer: `relaygate_bench_peer <args...> --index <n>`,
    // with the driver's environment and `environment` over it.  Throws
    // std::runtime_error when it cannot be started.
    void start(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment = {});

    std::size_t size() const { return m_pids.size(); }
    pid_t pid(std::size_t index) const { return m_pids[index]; }

    // The next report, waiting until `deadlineNs` (steady clock).  False when
    // the deadline passed or every peer has closed its end.
    bool next(PeerReport& report, std::int64_t deadlineNs);

    // Lets `peers` waiting peers go.
    void go(unsigned int peers = 1);

    // Says finish, hands every report that still comes to `onReport`, and
    // waits up to `seconds` for every peer to end; the ones left are killed.
    // Returns how many peers did not end well (killed, or a non-zero status).
    unsigned int finish(const std::function<void(const PeerReport&)>& onReport, double seconds);

private:
    void closeReportWriter();
    void reap(std::int64_t deadlineNs);

    std::string m_path;
    int m_reportRead;
    int m_reportWrite;
    int m_controlRead;
    int m_controlWrite;
    std::vector<pid_t> m_pids;
    std::vector<bool> m_reaped;
    unsigned int m_failedExits;
    std::string m_pending;   // bytes of a report not yet whole
};

}  // namespace bench
}  // namespace relaygate

#endif
