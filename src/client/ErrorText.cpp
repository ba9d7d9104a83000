// What the dispatcher's codes mean, and the library's version: the texts a
// host shows its user.

#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

// The texts are string literals: they stay valid for the life of the library and must not be
// freed. A code without a case gets the general refusal, which does not show the number.
const char* MessageDispatcher::errorText(std::int32_t code)
{
    switch (code) {
    case Success:
        return "success";
    case LibraryFailure:
        return "no service host could be reached or started, or the call failed";
    case EmptyTopic:
        return "the topic is empty";
    case TooManyChallenges:
        return "the dispatcher service has too many sign-ins waiting; try again later";
    case UnsupportedProtocol:
        return "the dispatcher service does not speak this protocol version";
    case PayloadNotCarried:
        return "the dispatcher service cannot carry this payload unchanged";
    case RequestTooLarge:
        return "the request is larger than the service accepts (MaxRequestBytes)";
    case TopicTooLong:
        return "the topic is longer than the service accepts (MaxTopicBytes)";
    case TooManyTopics:
        return "this session has subscribed too many topics (MaxTopicsPerSession)";
    case MessageIdTooLong:
        return "the message id is longer than the service accepts";
    default:
        return "refused by the dispatcher service";
    }
}

const char* Relaygate::version()
{
    return RELAYGATE_LIBRARY_VERSION;
}

namespace {

// Two steps are needed because # does not expand its argument: used directly, it would give the
// macro's name instead of its number.
#define RELAYGATE_TEXT_OF(x) #x
#define RELAYGATE_TEXT(x) RELAYGATE_TEXT_OF(x)

// Written as one recursive return so that it can run at compile time. It stops at the first
// difference or at the common end, so neither string is read past its terminator.
constexpr bool sameText(const char* a, const char* b)
{
    return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}

// The header's string and its three numbers are each compared with the library's version, so
// changing one alone stops the build. Parts 1, 2 and 3 join into "1.2.3".
static_assert(sameText(RELAYGATE_VERSION_STRING, RELAYGATE_LIBRARY_VERSION) &&
                  sameText(RELAYGATE_TEXT(RELAYGATE_VERSION_MAJOR) "." RELAYGATE_TEXT(RELAYGATE_VERSION_MINOR) "."
                               RELAYGATE_TEXT(RELAYGATE_VERSION_PATCH),
                           RELAYGATE_LIBRARY_VERSION),
              "include/relaygate/Version.h does not say the project's version");

}  // namespace
