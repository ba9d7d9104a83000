// The connection side of a call: failures of the transport, keep-alive,
// time limits, the reply size limit and the per-call memory.

#include "CallFixture.h"
#include "ChunkedMessage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using relaygate::testing::CallFixture;
using relaygate::testing::CannedReply;
using relaygate::testing::chunkedMessage;
using relaygate::testing::Operation;
using relaygate::testing::RecordedRequest;
using relaygate::testing::ScriptedPeer;

// The ErrorCode works as a tag: tests queue a different number for each reply, so a reply read by
// the wrong call shows up as the wrong code.
CannedReply sendResult(int code)
{
    return CannedReply::envelope("<ns1:SendMessageResponse><ns1:Response><ns3:ErrorCode>" + std::to_string(code) +
                                 "</ns3:ErrorCode></ns1:Response></ns1:SendMessageResponse>");
}

// The text goes into the XML unescaped, so it may hold elements but must be well-formed. The
// payload that tests compare against includes the surrounding Blob element.
CannedReply messageWithPayload(const std::string& text)
{
    return CannedReply::envelope(
        "<ns1:GetMessageResponse><ns1:Response><ns3:Token>t</ns3:Token><ns3:Topic>big</ns3:Topic>"
        "<ns3:ReplyTopic/><ns3:Type/><ns3:Priority>1</ns3:Priority><ns3:MessageId>m</ns3:MessageId>"
        "<ns3:Payload><Blob>" +
        text + "</Blob></ns3:Payload></ns1:Response></ns1:GetMessageResponse>");
}

class Transport : public CallFixture {
protected:
    // Returns the call's status and hands back its ErrorCode, or -1000 when no Response was read.
    // The code is copied out before the release, which frees the object that holds it.
    int sendAndReadResult(int& code)
    {
        // The previous round has released the object this pointer named, so it is cleared first; a
        // call that fails early then gives -1000 and not a read of freed memory.
        responses.sendMessage = _ns1__SendMessageResponse();
        const int status = call(Operation::SendMessage);
        code = responses.sendMessage.Response != nullptr ? responses.sendMessage.Response->ErrorCode : -1000;
        relaygate::releaseCallMemory(soap);
        return status;
    }
};

TEST_F(Transport, NothingListeningIsATcpError)
{
    ScriptedPeer gone;
    // The address is taken while the peer is still up; after the stop nothing accepts connections
    // on that port.
    const std::string endpoint = gone.endpoint();
    gone.stop();
    EXPECT_EQ(soap_call___ns1__SendMessage(soap, endpoint.c_str(), &requests.sendMessage, &responses.sendMessage),
              SOAP_TCP_ERROR);
}

// Uses raw because the reply brings its own HTTP head. That head states no Content-Length: the end
// of a chunked body comes from the chunks themselves.
CannedReply chunked(const std::string& body)
{
    CannedReply reply;
    reply.raw = chunkedMessage("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n", body, 65536);
    return reply;
}

TEST_F(Transport, ChunkedReplyIsRead)
{
    peer.enqueue(chunked(sendResult(12).body));
    ASSERT_EQ(call(Operation::SendMessage), SOAP_OK);
    ASSERT_NE(responses.sendMessage.Response, nullptr);
    EXPECT_EQ(responses.sendMessage.Response->ErrorCode, 12);
}

// Opening and closing tags grow side by side, so depth 2 gives <n><n></n></n> and depth 0 an empty
// string.
std::string nested(unsigned int depth)
{
    std::string open;
    std::string close;
    for (unsigned int i = 0; i < depth; ++i) {
        open += "<n>";
        close += "</n>";
    }
    return open + close;
}

// Payloads are taken whole as text, so the nesting limit on parsed
// elements does not cut a deep payload short.
TEST_F(Transport, DeepPayloadWithinTheNestingLimitIsRead)
{
    // Half the limit leaves room for the envelope, response and Blob elements that surround the
    // nested ones.
    peer.enqueue(messageWithPayload(nested(relaygate::kMaxReplyNesting / 2)));
    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    ASSERT_NE(responses.getMessage.Response, nullptr);
    ASSERT_NE(responses.getMessage.Response->Payload, nullptr);
    EXPECT_EQ(std::string(responses.getMessage.Response->Payload->__any),
              "<Blob>" + nested(relaygate::kMaxReplyNesting / 2) + "</Blob>");
}

// The limit is per reply: a kept-alive connection carries any number of
// replies that are each within it.
TEST_F(Transport, LargeRepliesWithinTheLimitAreReadOneAfterAnother)
{
    // Six payloads of a quarter of the limit make one and a half times the limit in total. A byte
    // count carried over between replies would pass the limit at the fourth, once the envelopes
    // are added.
    const std::string text(relaygate::kMaxReplyBytes / 4, 'y');
    for (int i = 0; i < 6; ++i)
        peer.enqueue(messageWithPayload(text));
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(call(Operation::GetMessage), SOAP_OK) << "reply " << i;
        ASSERT_NE(responses.getMessage.Response, nullptr);
        ASSERT_NE(responses.getMessage.Response->Payload, nullptr);
        EXPECT_EQ(std::string(responses.getMessage.Response->Payload->__any), "<Blob>" + text + "</Blob>");
        relaygate::releaseCallMemory(soap);
    }
    // A single connection shows that the count starts afresh for each reply, not merely because
    // the context reconnected.
    EXPECT_EQ(peer.connectionCount(), 1u);
}

// Where the call went, whatever listens there on this machine (the
// default port is machine-wide: another checkout's service may answer).
TEST_F(Transport, NullEndpointMeansTheDefaultEndpoint)
{
    // Short limits keep the test from hanging on a listener that accepts but does not answer.
    relaygate::setCallLimits(soap, 2, 2);
    // The status is left unchecked because it depends on what the machine runs; gSOAP keeps the
    // host, port and path it parsed in the context, and those are checked.
    invoke(soap, nullptr, Operation::GetMessage, requests, responses);
    EXPECT_STREQ(soap->host, "127.0.0.1");
    EXPECT_EQ(soap->port, 16996);
    EXPECT_STREQ(soap->path, "/Relaygate");
}

TEST_F(Transport, CallsOnOneContextShareOneKeptAliveConnection)
{
    peer.enqueue(sendResult(1));
    peer.enqueue(sendResult(2));
    peer.enqueue(sendResult(3));
    int code = 0;
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_EQ(sendAndReadResult(code), SOAP_OK);
        EXPECT_EQ(code, expected);
    }
    EXPECT_EQ(peer.connectionCount(), 1u);
    EXPECT_EQ(peer.requests().back().headers.at("connection"), "keep-alive");
}

// One first reply and what it leads to. With connectionsAfter at 2 the second call had to open a
// new connection; at 1 it went on with the first.
struct FailureCase {
    const char* name;
    CannedReply reply;
    int status;
    std::size_t connectionsAfter;   // connections used by the failed and the next call
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

CannedReply dropped()
{
    CannedReply reply;
    reply.dropWithoutReply = true;
    return reply;
}

// Takes the reply by value, so the flag is set on a copy and any other canned reply can be
// wrapped.
CannedReply closing(CannedReply reply)
{
    reply.closeAfter = true;
    return reply;
}

// Announces the length of the whole body but stops just before the closing ErrorCode tag. Closing
// the connection then makes the reader meet the end of the stream; left open, the reader would
// wait for the missing bytes.
CannedReply cutShort()
{
    const std::string whole = sendResult(0).body;
    CannedReply cut;
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
              std::to_string(whole.size()) + "\r\n\r\n" + whole.substr(0, whole.find("</ns3:ErrorCode>"));
    cut.closeAfter = true;
    return cut;
}

CannedReply http(int status, const std::string& body)
{
    CannedReply reply;
    reply.httpStatus = status;
    reply.body = body;
    return reply;
}

class AfterAFailedCall : public Transport, public ::testing::WithParamInterface<FailureCase> {};

// Queues the case's reply and then a good one with code 42. Anything left over from the first
// reply would spoil the second call's status or code.
TEST_P(AfterAFailedCall, TheNextCallReadsItsOwnReply)
{
    const FailureCase& c = GetParam();
    peer.enqueue(c.reply);
    peer.enqueue(sendResult(42));
    int code = 0;
    EXPECT_EQ(sendAndReadResult(code), c.status);
    EXPECT_EQ(sendAndReadResult(code), SOAP_OK);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(peer.connectionCount(), c.connectionsAfter);
}

// Expected statuses mix gSOAP error codes with plain HTTP statuses such as 404. In
// PeerClosedAfterReplying the first call succeeds, and the point is that the second copes with a
// connection closed in between. Case names become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterAFailedCall,
    ::testing::Values(
        FailureCase{"ConnectionDropped", dropped(), SOAP_EOF, 2},
        FailureCase{"ConnectionClosedInTheMiddleOfTheReply", cutShort(), SOAP_EOF, 2},
        FailureCase{"EmptyServerError", http(500, ""), 500, 2},
        FailureCase{"NotFound", http(404, "<html>no</html>"), 404, 2},
        FailureCase{"NotFoundWithHtmlEntities", http(404, "<html>no&nbsp;such&nbsp;page</html>"), 404, 2},
        // gSOAP gives the HTTP status itself when a 200 reply holds no XML.
        FailureCase{"NotXml", http(200, "plain words"), 200, 2},
        FailureCase{"EmptyOk", http(200, ""), 200, 2},
        FailureCase{"PeerClosedAfterReplying", closing(sendResult(0)), SOAP_OK, 2},
        // The rest of an unreadable reply must not be left on a kept-alive
        // connection for the next call to read.
        FailureCase{"UnreadableReply",
                    CannedReply::envelope("<other>" + std::string(200000, ' ') + "</other>"), SOAP_TAG_MISMATCH, 2},
        FailureCase{"MissingRequiredChild", CannedReply::envelope("<ns1:SendMessageResponse/>"), SOAP_OCCURS, 2},
        // A fault is read to its end, so the connection stays in use.
        FailureCase{"ClientFault", CannedReply::fault("SOAP-ENV:Client"), SOAP_CLI_FAULT, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(Transport, WithoutAResponseTheRequestIsSentAndItsReplyIsNotTakenForTheNextCall)
{
    peer.enqueue(sendResult(1));
    peer.enqueue(sendResult(2));
    EXPECT_EQ(call(Operation::SendMessage, false), SOAP_OK);
    // The call does not wait for a reply, so it can return before the peer has recorded the
    // request; operations() is read only after this wait.
    ASSERT_TRUE(peer.waitForRequests(1, std::chrono::seconds(10)));
    EXPECT_EQ(peer.operations().at(0), "SendMessage");
    int code = 0;
    EXPECT_EQ(sendAndReadResult(code), SOAP_OK);
    EXPECT_EQ(code, 2);
}

// The reply has no Response element, so nothing in it overwrites the stale pointer; only a reset
// by the call can make it null. Unlike SendMessage, GetMessage accepts a missing Response with
// SOAP_OK.
TEST_F(Transport, CallResetsTheResponseBeforeReading)
{
    ns3__LocalMessageType stale;
    responses.getMessage.Response = &stale;
    peer.enqueue(CannedReply::envelope("<ns1:GetMessageResponse/>"));
    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    EXPECT_EQ(responses.getMessage.Response, nullptr);
}

// Two contexts used by two threads at once keep to their own connections
// and each gets the replies to its own requests.
TEST_F(Transport, TwoContextsCallInParallelOnTheirOwnConnections)
{
    // Each reply echoes its request's Priority as the ErrorCode, which lets a caller recognise its
    // own reply.
    peer.setHandler([](const RecordedRequest& request) {
        return sendResult(std::stoi(request.elementText("Priority")));
    });
    const int calls = 200;
    // Each thread writes only its own slot and the slots are read after both joins, so no lock is
    // needed.
    int failures[2] = {0, 0};
    auto caller = [&](int index) {
        // A gSOAP context must not be used by two threads at once, so each thread makes, uses and
        // frees its own.
        struct soap* own = relaygate::newDispatcherContext();
        relaygate::setCallLimits(own, 10, 20);
        relaygate::testing::Requests ownRequests;
        relaygate::testing::Responses ownResponses;
        for (int i = 0; i < calls; ++i) {
            // Thread 0 sends 0 to 199 and thread 1 sends 1000 to 1199. The ranges do not overlap
            // as long as calls stays at 1000 or below, so a swapped reply is counted as a failure.
            ownRequests.message.Priority = index * 1000 + i;
            if (invoke(own, peer.endpoint().c_str(), Operation::SendMessage, ownRequests, ownResponses) != SOAP_OK ||
                ownResponses.sendMessage.Response == nullptr ||
                ownResponses.sendMessage.Response->ErrorCode != index * 1000 + i)
                ++failures[index];
            relaygate::releaseCallMemory(own);
        }
        relaygate::freeDispatcherContext(own);
    };
    std::thread first(caller, 0);
    std::thread second(caller, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    EXPECT_EQ(peer.connectionCount(), 2u);
}

// The release frees every object and block that the call read, and keeps
// the connection for the next call.
TEST_F(Transport, ReleaseFreesWhatTheCallReadAndKeepsTheConnection)
{
    peer.setHandler([](const RecordedRequest&) { return messageWithPayload("<part>p</part>"); });
    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    ASSERT_NE(responses.getMessage.Response, nullptr);
    // In gSOAP alist holds allocated blocks and clist holds objects. One of them must be in use
    // here, or the null checks after the release would prove nothing.
    ASSERT_TRUE(soap->alist != nullptr || soap->clist != nullptr) << "the call allocated nothing";
    relaygate::releaseCallMemory(soap);
    EXPECT_EQ(soap->alist, nullptr);
    EXPECT_EQ(soap->clist, nullptr);
    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    EXPECT_EQ(peer.connectionCount(), 1u);
}

}  // namespace
