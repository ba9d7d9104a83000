#ifndef RELAYGATE_RECEIVER_SUBSCRIPTION_TABLE_H
#define RELAYGATE_RECEIVER_SUBSCRIPTION_TABLE_H

#include <list>
#include <map>
#include <string>

class IMessageSink;

// Topic (matched byte for byte) to the host's sinks in the order they were
// added.  The service holds one subscription per key; the list multiplexes
// it.  Every key has at least one element, and the empty topic is never a
// key.  The table does not own the sinks.
typedef std::map<std::string, std::list<IMessageSink*>> SubscriptionTable;

#endif
