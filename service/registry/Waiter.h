#ifndef RELAYGATED_WAITER_H
#define RELAYGATED_WAITER_H

#include <memory>
#include <utility>
#include <vector>

namespace relaygate {
namespace service {

// Why a parked request is woken.
enum class WakeReason {
    Ready,          // a message came for a held poll, or room for a held send
    SessionEnded,   // the session of a held poll ended or expired
    Shutdown        // the service stops
};

// A request parked in the registry: a poll waiting for a message, or a send
// waiting for room in a listener's queue.  The registry never calls wake()
// itself; it hands the waiters to wake to its caller, which wakes them once
// it holds no lock and has finished the request it is serving.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual void wake(WakeReason reason) = 0;
};

using WaiterPtr = std::shared_ptr<Waiter>;
using Wakes = std::vector<std::pair<WaiterPtr, WakeReason>>;

}  // namespace service
}  // namespace relaygate

#endif
