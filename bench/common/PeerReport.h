#ifndef RELAYGATE_BENCH_PEER_REPORT_H
#define RELAYGATE_BENCH_PEER_REPORT_H

// The records that the benchmark's helper processes send to the driver over
// one pipe per group.  Each record is written with a single write() of fewer
// than PIPE_BUF bytes, so the records of many writers never interleave.

#include <cstdint>

namespace relaygate {
namespace bench {

enum class ReportKind : std::uint32_t {
    Ready = 1,      // value: the result of setting up (a dispatcher code, or the port of a server)
    Received = 2,   // seq: the message's sequence number; timeNs: when the sink got it
    Progress = 3,   // seq: messages posted so far; timeNs: when
    Posted = 4,     // seq: messages posted; timeNs: end of posting; value: start of posting
    Failures = 5,   // seq: posts refused; value: the code of the first refusal
    Ended = 6,      // seq: messages received before the end marker; timeNs: last one; value: first one
    Removed = 7,    // value: the code of removeSubscriber at the end
    Finished = 8    // as Ended, sent when the peer is told to finish
};

struct PeerReport {
    ReportKind kind;
    std::uint32_t peer;      // index of the peer within its group
    std::uint64_t seq;
    std::int64_t timeNs;     // steady clock, the same in every process of the machine
    std::int64_t value;
};

static_assert(sizeof(PeerReport) == 32, "a report is one fixed-size record");

// The descriptors a peer finds its pipes on.
constexpr int kReportFd = 3;
constexpr int kControlFd = 4;

}  // namespace bench
}  // namespace relaygate

#endif
