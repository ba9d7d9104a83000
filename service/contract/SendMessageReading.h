#ifndef RELAYGATED_SEND_MESSAGE_READING_H
#define RELAYGATED_SEND_MESSAGE_READING_H

#include "RoutedMessage.h"

namespace relaygate {
namespace service {

// A message that came from outside the machine, taken in as a local
// SendMessage carrying it would be: written as that request's message,
// passed through the screen a request body passes, read back by the
// service's own reader (the same modes, the same literal reading of the
// payload), and checked by the same payload check.  True
// and the message as that SendMessage would route it in `asRead`; false
// when a local SendMessage of it would be refused.  One reader per thread.
bool readAsSendMessage(const RoutedMessage& message, RoutedMessage& asRead);

}  // namespace service
}  // namespace relaygate

#endif
