#ifndef RELAYGATED_WIRE_MESSAGE_H
#define RELAYGATED_WIRE_MESSAGE_H

#include "soapH.h"

#include "RoutedMessage.h"

namespace relaygate {
namespace service {

// A message as SendMessage carries it, in the form the service routes.
RoutedMessage routedFrom(const ns3__LocalMessageType& wire);

// A routed message as GetMessage hands it out, allocated in `soap`; its
// payload markup points into `message`, which must outlive the context's
// use of it.  The sender's token is never part of it.  Null when the
// context is out of memory.
ns3__LocalMessageType* wireFrom(struct soap* soap, const RoutedMessage& message);

}  // namespace service
}  // namespace relaygate

#endif
