#ifndef RELAYGATE_BENCH_HTTP_REPLY_SERVER_H
#define RELAYGATE_BENCH_HTTP_REPLY_SERVER_H

#include <string>

#include "PeerChannel.h"

namespace relaygate {
namespace bench {

// The baseline's server: on 127.0.0.1 at a port of the system's choosing
// (reported in Ready), it answers every HTTP request on a kept-alive
// connection with the same fixed reply, read from `replyFile`, until the
// driver says finish.  A thread per connection, as relaygated has.
int runHttpReplyServer(const std::string& replyFile, PeerChannel& channel);

}  // namespace bench
}  // namespace relaygate

#endif
