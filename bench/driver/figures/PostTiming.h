#ifndef RELAYGATE_BENCH_POST_TIMING_H
#define RELAYGATE_BENCH_POST_TIMING_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "LatencySamples.h"

class TextPayload;

namespace relaygate {
namespace bench {

// Posts from this process, each call timed on its own.
class PostTiming {
public:
    PostTiming(std::string topic, std::size_t payloadBytes);

    // `count` posts; the accepted ones' times go to `into` (when given).
    void post(unsigned int count, LatencySamples* into);

    std::uint64_t refused() const { return m_refused; }
    std::int64_t firstRefusal() const { return m_firstRefusal; }

private:
    std::string m_topic;
    boost::shared_ptr<TextPayload> m_payload;
    std::uint64_t m_seq;
    std::uint64_t m_refused;
    std::int64_t m_firstRefusal;
};

}  // namespace bench
}  // namespace relaygate

#endif
