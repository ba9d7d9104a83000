#ifndef RELAYGATE_IMESSAGE_SINK_H
#define RELAYGATE_IMESSAGE_SINK_H

#include <boost/shared_ptr.hpp>

class LocalMessage;

// Implemented by the host.  onMessage runs on the library's receiver thread;
// it must return promptly and must not call registerSubscriber or
// removeSubscriber (such calls fail with 10) nor Relaygate::shutdown (which
// then does nothing).  It may post (a reply, say), except while a host
// thread waits for this very delivery to end (removing a sink or shutting
// down waits for the deliveries in flight, holding the lock that a post
// needs): such a post fails with 10 at once instead of deadlocking.  Every sink of a topic gets the same message object
// and may keep it.  Once the process has begun to exit, sinks are no longer
// called.
//
// The sinks of a topic are called in the order they were registered, one
// message at a time; while one runs, no further message is fetched.  A sink
// never gets the messages its own process posted.  The message's id is not
// the sender's (ids do not travel to receivers).
class IMessageSink {
public:
    virtual ~IMessageSink() {}
    virtual void onMessage(boost::shared_ptr<LocalMessage> message) = 0;
};

#endif
