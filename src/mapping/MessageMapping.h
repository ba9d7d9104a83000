#ifndef RELAYGATE_MAPPING_MESSAGE_MAPPING_H
#define RELAYGATE_MAPPING_MESSAGE_MAPPING_H

#include <string>

#include <boost/shared_ptr.hpp>

#include <ombrix/LocalMessage.h>

#include "soapH.h"

// The wire message of a SendMessage request.  Some members live in the
// per-call memory of `soap`: make the call on that context, release its
// memory, and only then drop the returned pointer.  `message` must not be
// empty.
boost::shared_ptr<ns3__LocalMessageType> toWireMessage(boost::shared_ptr<LocalMessage> message,
                                                       std::string token, struct soap* soap);

// A new host message from a wire message of a GetMessage reply; it shares no
// memory with the wire message or its context.
boost::shared_ptr<LocalMessage> toLocalMessage(const ns3__LocalMessageType& wire);

#endif
