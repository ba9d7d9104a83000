/*
 * Feeds gSOAP client calls a reply chosen by the caller, over a local socket pair, and turns what
 * a call read into comparable text. prepare() fills the pair, the call's connect step takes one
 * end through openPrepared(), and finish() frees and closes everything. Both ends are file-scope
 * variables, so only one FuzzedReply can be in use at a time.
 */
#include "FuzzedReply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

#include "protocol/SoapContext.h"

namespace relaygate {
namespace fuzz {

namespace {

// The service's end of the prepared connection, and the library's.
int g_serviceEnd = -1;
int g_libraryEnd = -1;

// Hands the prepared end over once: from then on the context owns the descriptor and closes it. A
// further connect without prepare() fails with SOAP_TCP_ERROR.
SOAP_SOCKET openPrepared(struct soap* soap, const char*, const char*, int)
{
    const int fd = g_libraryEnd;
    g_libraryEnd = -1;
    if (fd < 0)
        soap->error = SOAP_TCP_ERROR;
    return fd < 0 ? SOAP_INVALID_SOCKET : fd;
}

void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

FuzzedReply::FuzzedReply() : m_soap(newDispatcherContext())
{
    if (m_soap == nullptr)
        throw std::runtime_error("no dispatcher context");
    setCallLimits(m_soap, 5, 5);
    // Everything of the transport but the connect, which asks the kernel
    // for a TCP socket's owner.
    m_soap->fopen = openPrepared;
}

FuzzedReply::~FuzzedReply()
{
    finish();
    freeDispatcherContext(m_soap);
}

bool FuzzedReply::prepare(const std::string& reply)
{
    // A connection kept from the last call could otherwise be reused, and openPrepared() would not
    // be asked for the new one.
    soap_force_closesock(m_soap);
    closeQuietly(g_serviceEnd);
    closeQuietly(g_libraryEnd);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    g_libraryEnd = ends[0];
    g_serviceEnd = ends[1];
    // Room for the whole reply, so that writing it cannot block.
    const int room = static_cast<int>(reply.size() + 65536);
    ::setsockopt(g_serviceEnd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(g_libraryEnd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::size_t sent = 0;
    // Nobody reads until this returns, so a blocking send on a full buffer would hang;
    // MSG_DONTWAIT makes it fail and end the loop.
    while (sent < reply.size()) {
        const ssize_t n = ::send(g_serviceEnd, reply.data() + sent, reply.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;   // what did not fit is cut off, as a closed connection would
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(g_serviceEnd, SHUT_WR);
    // Only the writing side is shut: the library sees the end of the reply but can still send its
    // request.
    return true;
}

void FuzzedReply::finish()
{
    releaseCallMemory(m_soap);
    soap_force_closesock(m_soap);
    closeQuietly(g_serviceEnd);
    closeQuietly(g_libraryEnd);
}

std::size_t touch(const std::string& text)
{
    // Unsigned arithmetic, so overflow wraps. For "ab": 2, then 2 * 31 + 97 = 159, then 159 * 31 +
    // 98 = 5027.
    std::size_t sum = text.size();
    for (unsigned char c : text)
        sum = sum * 31 + c;
    return sum;
}

std::size_t touch(const char* text)
{
    return text == nullptr ? 0 : touch(std::string(text));
}

std::string getMessageReading(FuzzedReply& reply, const std::string& bytes,
                              const std::function<std::string(struct soap*)>& describe)
{
    static ns3__TokenType token;
    static _ns1__GetMessage request;
    token.Token = "own-token";
    request.Request = &token;
    if (!reply.prepare(bytes))
        return "not prepared";
    _ns1__GetMessageResponse response;
    std::string out = std::to_string(soap_call___ns1__GetMessage(reply.soap(), reply.endpoint(), &request, &response));
    if (describe)
        out += describe(reply.soap());
    // Tested on the pointer and not on the status, so members left by a failed call are compared
    // too.
    const ns3__LocalMessageType* m = response.Response;
    if (m != nullptr) {
        out += "|" + m->Token + "|" + m->Topic + "|" + m->ReplyTopic + "|" + m->Type + "|" + m->MessageId + "|" +
               std::to_string(m->Priority);
        out += m->Payload == nullptr ? std::string("|no payload")
                                     : m->Payload->__any == nullptr ? std::string("|null")
                                                                     : "|[" + std::string(m->Payload->__any) + "]";
    }
    reply.finish();
    return out;
}

void requireSameReadings(FuzzedReply& reply, const std::string& bytes, Reading reading)
{
    // Both runs share one context, so `reading` must set its mode from the flag each time.
    const std::string slow = reading(reply, bytes, false);
    const std::string quick = reading(reply, bytes, true);
    if (slow != quick) {
        std::fprintf(stderr, "the two readings differ:\n  gSOAP: %s\n  quick: %s\n", slow.c_str(), quick.c_str());
        std::abort();
    }
}

}  // namespace fuzz
}  // namespace relaygate
