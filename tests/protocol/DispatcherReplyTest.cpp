// How the call functions read what the service answers: a table of reply
// texts with the status and the response members they must give.

#include "CallFixture.h"
#include "ContractNamespaces.h"

#include <functional>
#include <string>

namespace {

using relaygate::testing::CallFixture;
using relaygate::testing::CannedReply;
using relaygate::testing::Operation;
using relaygate::testing::Responses;

// SOAP 1.1 and 1.2 spell their fault codes differently, and the cases tell them apart by these
// URIs. Under this one Client and Server give SOAP_CLI_FAULT and SOAP_SVR_FAULT, also with a
// dotted suffix as in Client.Authentication, while Sender is no 1.1 code and ends as plain
// SOAP_FAULT.
const std::string kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kSoap12 = "http://www.w3.org/2003/05/soap-envelope";

// A whole envelope with the given element and namespace declarations.
std::string envelopeWith(const std::string& prefix, const std::string& uri, const std::string& declarations,
                         const std::string& content, const std::string& header = "")
{
    // Nothing is escaped, so callers pass finished XML. The declarations follow directly on the
    // closing quote of the first xmlns attribute and therefore have to begin with a space. The
    // header stands before the Body, where SOAP wants it. One prefix and one URI serve the
    // Envelope, the Body and their end tags, so changing the uri argument changes the SOAP version
    // of the whole envelope.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + prefix + ":Envelope xmlns:" + prefix + "=\"" + uri +
           "\"" + declarations + ">" + header + "<" + prefix + ":Body>" + content + "</" + prefix + ":Body></" +
           prefix + ":Envelope>";
}

// Begins with a space so that it can follow another attribute. The namespace macros are joined to
// the text as adjacent literals, so they have to expand to string literals. Cases that need more
// declarations append them to this string.
const std::string kContractDeclarations =
    " xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\" xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\"";

// In SOAP 1.2 the code sits in a Value inside Code, and these children carry the envelope's
// prefix. No contract namespaces are declared here, so a value can only use the env prefix, as in
// env:Sender.
std::string soap12Fault(const std::string& value)
{
    return envelopeWith("env", kSoap12, "",
                        "<env:Fault><env:Code><env:Value>" + value +
                            "</env:Value></env:Code><env:Reason><env:Text xml:lang=\"en\">no</env:Text>"
                            "</env:Reason></env:Fault>");
}

// Takes the whole faultcode element and not just its text, so that a case can put a declaration on
// the element itself: one binds q there and writes q:Client inside an envelope that uses s. The
// faultcode and faultstring elements have no prefix because SOAP 1.1 leaves them unqualified.
std::string soap11FaultElement(const std::string& prefix, const std::string& faultcodeElement)
{
    return envelopeWith(prefix, kSoap11, kContractDeclarations,
                        "<" + prefix + ":Fault>" + faultcodeElement + "<faultstring>no</faultstring></" + prefix +
                            ":Fault>");
}

// The code is a qualified name written as text, so its prefix counts only if the reply binds it.
// With prefix s, the code s:Client is bound by the envelope and gives SOAP_CLI_FAULT. With the
// same prefix, SOAP-ENV:Client names something this reply does not declare and gives SOAP_FAULT,
// although the requests declare that very prefix. A code without a prefix gives SOAP_FAULT as
// well.
std::string soap11Fault(const std::string& prefix, const std::string& faultcode)
{
    return soap11FaultElement(prefix, "<faultcode>" + faultcode + "</faultcode>");
}

// The element name is given without its prefix, and the surrounding envelope has to bind ns1 and
// ns3. The wrapper and Response belong to the service namespace but ErrorCode to the types
// namespace; the case that moves ErrorCode into ns1 expects SOAP_TAG_MISMATCH. Naming the response
// of another operation here is how a case builds a reply that does not fit the call.
std::string errorCodeResponse(const std::string& element, int code)
{
    return "<ns1:" + element + "><ns1:Response><ns3:ErrorCode>" + std::to_string(code) +
           "</ns3:ErrorCode></ns1:Response></ns1:" + element + ">";
}

// The children of a message without its optional parts. Cases append to this text: a Payload keeps
// the message valid, while a second Topic or an unknown Colour turns it into SOAP_TAG_MISMATCH.
// The cases for a missing MessageId or Priority write their own list, since nothing can be taken
// out of this one.
const std::string kMessageChildren =
    "<ns3:Token>their-token</ns3:Token><ns3:Topic>weather</ns3:Topic><ns3:ReplyTopic>back</ns3:ReplyTopic>"
    "<ns3:Type>forecast</ns3:Type><ns3:Priority>3</ns3:Priority><ns3:MessageId>m-1</ns3:MessageId>";

// The message has no element of its own: its children stand directly inside Response. For
// GetMessage a wrapper without any Response is valid too and leaves the member null with SOAP_OK,
// whereas a SubscribeTopicResponse without one gives SOAP_OCCURS.
std::string messageResponse(const std::string& children)
{
    return "<ns1:GetMessageResponse><ns1:Response>" + children + "</ns1:Response></ns1:GetMessageResponse>";
}

// One row of the tables below. The name becomes part of the gtest name, so within a suite it has
// to be unique and may hold only letters, digits and underscores.
struct ReplyCase {
    const char* name;
    // Chooses both the request that is sent and the member of Responses that is filled, so check
    // has to read the member of the same operation.
    Operation operation;
    std::string body;      // the whole HTTP body
    // What the call returns. An error here does not mean that the responses are untouched; some
    // rows expect an error and still check members.
    int status;
    // May be empty, and then only the status is compared. A failed ASSERT inside it leaves the
    // check, not the test body that called it.
    std::function<void(const Responses&)> check;
};

// gtest finds this through the argument's namespace and prints the row's name in failures, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

// For rows about the content of the Body. The envelope comes from CannedReply, so the content may
// use the prefixes bound there; the rows rely on ns1, ns3, xsi and SOAP-ENV. A null check becomes
// an empty function.
ReplyCase inEnvelope(const char* name, Operation operation, const std::string& content, int status,
                     std::function<void(const Responses&)> check = nullptr)
{
    // Only the body text is kept. The test puts it into a new CannedReply, so anything else that
    // envelope might set would not reach the peer.
    return ReplyCase{name, operation, CannedReply::envelope(content).body, status, std::move(check)};
}

// For rows where the envelope itself matters, such as faults, SOAP 1.2, other prefixes or header
// entries. The text is sent exactly as given.
ReplyCase whole(const char* name, Operation operation, const std::string& body, int status,
                std::function<void(const Responses&)> check = nullptr)
{
    return ReplyCase{name, operation, body, status, std::move(check)};
}

// Shared by the SendMessage rows that expect a result. It returns void because gtest's ASSERT
// macros return from the function they stand in.
void sendResultIs(const Responses& r, int code)
{
    // Guards the next line: with a null Response the function ends here as a failure and does not
    // go on to dereference it.
    ASSERT_NE(r.sendMessage.Response, nullptr);
    EXPECT_EQ(r.sendMessage.Response->ErrorCode, code);
}

// gtest builds a new object for each row, so no context, queued reply or response carries over
// from one row to the next.
class Reply : public CallFixture, public ::testing::WithParamInterface<ReplyCase> {};

// The reply is queued before the call is made, because the call does not return until it has read
// an answer or given up.
TEST_P(Reply, GivesTheStatusAndMembersOfTheContract)
{
    const ReplyCase& c = GetParam();
    // Only the body is replaced; the HTTP side keeps the defaults of CannedReply, for faults just
    // as for ordinary answers. The expected status therefore has to come from the XML.
    CannedReply reply;
    reply.body = c.body;
    peer.enqueue(reply);
    // An EXPECT and not an ASSERT, so the members are still checked, and reported, when the status
    // is wrong.
    EXPECT_EQ(call(c.operation), c.status);
    // Calling an empty std::function throws, so rows without a check stop here. The check is not
    // tied to success: with an element outside the contract after the response, the status is
    // SOAP_TAG_MISMATCH and the ErrorCode 5 read before it must still be there.
    if (c.check)
        c.check(responses);
}

// ---- SOAP Faults: classified by the code's namespace URI and local name ----
INSTANTIATE_TEST_SUITE_P(
    Faults, Reply,
    ::testing::Values(
        whole("Soap11Client", Operation::SendMessage, soap11Fault("SOAP-ENV", "SOAP-ENV:Client"), SOAP_CLI_FAULT),
        whole("Soap11Server", Operation::SendMessage, soap11Fault("SOAP-ENV", "SOAP-ENV:Server"), SOAP_SVR_FAULT),
        whole("Soap11ClientUnderOtherPrefix", Operation::SubscribeTopic, soap11Fault("s", "s:Client"), SOAP_CLI_FAULT),
        whole("Soap11ServerUnderOtherPrefix", Operation::GetMessage, soap11Fault("soap", "soap:Server"),
              SOAP_SVR_FAULT),
        whole("CodePrefixBoundOnTheCodeElement", Operation::SendMessage,
              soap11FaultElement("s", "<faultcode xmlns:q=\"" + kSoap11 + "\">q:Client</faultcode>"),
              SOAP_CLI_FAULT),
        whole("Soap11DottedClientCode", Operation::SendMessage,
              soap11Fault("SOAP-ENV", "SOAP-ENV:Client.Authentication"), SOAP_CLI_FAULT),
        whole("Soap11MustUnderstand", Operation::SendMessage, soap11Fault("SOAP-ENV", "SOAP-ENV:MustUnderstand"),
              SOAP_MUSTUNDERSTAND),
        whole("Soap11VersionMismatch", Operation::SendMessage, soap11Fault("SOAP-ENV", "SOAP-ENV:VersionMismatch"),
              SOAP_VERSIONMISMATCH),
        whole("Soap11SenderIsNotASoap11Code", Operation::SendMessage, soap11Fault("SOAP-ENV", "SOAP-ENV:Sender"),
              SOAP_FAULT),
        whole("ClientInAnotherNamespace", Operation::SendMessage, soap11Fault("SOAP-ENV", "ns3:Client"), SOAP_FAULT),
        whole("CodePrefixNotBoundInTheReply", Operation::SendMessage, soap11Fault("s", "SOAP-ENV:Client"), SOAP_FAULT),
        whole("UnqualifiedClient", Operation::SendMessage, soap11Fault("SOAP-ENV", "Client"), SOAP_FAULT),
        whole("Soap12Sender", Operation::SendMessage, soap12Fault("env:Sender"), SOAP_CLI_FAULT),
        whole("Soap12Receiver", Operation::GetMessage, soap12Fault("env:Receiver"), SOAP_SVR_FAULT),
        whole("Soap12MustUnderstand", Operation::SendMessage, soap12Fault("env:MustUnderstand"), SOAP_MUSTUNDERSTAND),
        whole("Soap12VersionMismatch", Operation::SendMessage, soap12Fault("env:VersionMismatch"),
              SOAP_VERSIONMISMATCH),
        whole("Soap12DataEncodingUnknown", Operation::SendMessage, soap12Fault("env:DataEncodingUnknown"), SOAP_FAULT),
        whole("Soap12ClientIsNotASoap12Code", Operation::SendMessage, soap12Fault("env:Client"), SOAP_FAULT),
        whole("FaultAnsweringEndSession", Operation::EndSession, soap11Fault("SOAP-ENV", "SOAP-ENV:Client"),
              SOAP_CLI_FAULT),
        whole("FaultAnsweringGetAuthChallenge", Operation::GetAuthChallenge, soap12Fault("env:Receiver"),
              SOAP_SVR_FAULT)),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// ---- The Body: response element, empty, or something else ---------------
INSTANTIATE_TEST_SUITE_P(
    Body, Reply,
    ::testing::Values(
        inEnvelope("EmptyBodyGetAuthChallenge", Operation::GetAuthChallenge, "", SOAP_NO_TAG),
        inEnvelope("EmptyBodyBeginSession", Operation::BeginSession, "", SOAP_NO_TAG),
        inEnvelope("EmptyBodySendMessage", Operation::SendMessage, "", SOAP_NO_TAG),
        inEnvelope("EmptyBodyGetMessage", Operation::GetMessage, "  \n  ", SOAP_NO_TAG),
        inEnvelope("EmptyBodySubscribeTopic", Operation::SubscribeTopic, "", SOAP_NO_TAG),
        inEnvelope("EmptyBodyUnsubscribeTopic", Operation::UnsubscribeTopic, "", SOAP_NO_TAG),
        inEnvelope("EmptyBodyEndSession", Operation::EndSession, "", SOAP_OK),
        inEnvelope("ElementOutsideTheContract", Operation::SendMessage, "<other/>", SOAP_TAG_MISMATCH),
        inEnvelope("UnknownElementOfTheServiceNamespace", Operation::SendMessage, "<ns1:Other/>", SOAP_TAG_MISMATCH),
        inEnvelope("ResponseOfAnotherOperation", Operation::SendMessage, errorCodeResponse("SubscribeTopicResponse", 0),
                   SOAP_TAG_MISMATCH),
        inEnvelope("EndSessionWithElementOutsideTheContract", Operation::EndSession, "<other/>", SOAP_TAG_MISMATCH),
        inEnvelope("EndSessionResponseRead", Operation::EndSession,
                   "<ns1:EndSessionResponse><ns1:Response><ns3:Token>t</ns3:Token></ns1:Response>"
                   "</ns1:EndSessionResponse>",
                   SOAP_OK),
        inEnvelope("EndSessionResponseWithoutResponse", Operation::EndSession,
                   "<ns1:EndSessionResponse></ns1:EndSessionResponse>", SOAP_OCCURS),
        inEnvelope("ContractElementAfterTheResponseIsIgnored", Operation::SendMessage,
                   errorCodeResponse("SendMessageResponse", 5) + errorCodeResponse("SubscribeTopicResponse", 6),
                   SOAP_OK, [](const Responses& r) { sendResultIs(r, 5); }),
        inEnvelope("ElementOutsideTheContractAfterTheResponse", Operation::SendMessage,
                   errorCodeResponse("SendMessageResponse", 5) + "<other/>", SOAP_TAG_MISMATCH,
                   [](const Responses& r) { sendResultIs(r, 5); }),
        whole("ElementOutsideTheContractAfterTheResponseInSoap12", Operation::SendMessage,
              envelopeWith("env", kSoap12, kContractDeclarations,
                           errorCodeResponse("SendMessageResponse", 5) + "<other/>"),
              SOAP_TAG_MISMATCH),
        inEnvelope("MismatchedEndTag", Operation::SendMessage, "<ns1:SendMessageResponse><ns1:Response>",
                   SOAP_SYNTAX_ERROR)),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// ---- Children of the response elements ---------------------------------
INSTANTIATE_TEST_SUITE_P(
    Children, Reply,
    ::testing::Values(
        inEnvelope("ErrorCodeRead", Operation::SendMessage, errorCodeResponse("SendMessageResponse", 17), SOAP_OK,
                   [](const Responses& r) { sendResultIs(r, 17); }),
        inEnvelope("NegativeErrorCodeRead", Operation::UnsubscribeTopic,
                   errorCodeResponse("UnsubscribeTopicResponse", -4), SOAP_OK,
                   [](const Responses& r) {
                       // The error code is data of the service and does not touch the status of
                       // the call: -4 here and 17 in the row above both come with SOAP_OK.
                       ASSERT_NE(r.unsubscribeTopic.Response, nullptr);
                       EXPECT_EQ(r.unsubscribeTopic.Response->ErrorCode, -4);
                   }),
        inEnvelope("MissingResponse", Operation::SubscribeTopic, "<ns1:SubscribeTopicResponse/>", SOAP_OCCURS),
        inEnvelope("NilResponse", Operation::SendMessage,
                   "<ns1:SendMessageResponse><ns1:Response xsi:nil=\"true\"/></ns1:SendMessageResponse>", SOAP_OK,
                   [](const Responses& r) { EXPECT_EQ(r.sendMessage.Response, nullptr); }),
        inEnvelope("RepeatedResponse", Operation::SendMessage,
                   "<ns1:SendMessageResponse><ns1:Response><ns3:ErrorCode>1</ns3:ErrorCode></ns1:Response>"
                   "<ns1:Response><ns3:ErrorCode>2</ns3:ErrorCode></ns1:Response></ns1:SendMessageResponse>",
                   SOAP_TAG_MISMATCH),
        inEnvelope("UnknownChild", Operation::SendMessage,
                   "<ns1:SendMessageResponse><ns1:Response><ns3:ErrorCode>1</ns3:ErrorCode></ns1:Response>"
                   "<ns1:Note>x</ns1:Note></ns1:SendMessageResponse>",
                   SOAP_TAG_MISMATCH),
        inEnvelope("UnknownChildMarkedMustUnderstand", Operation::SendMessage,
                   "<ns1:SendMessageResponse><ns1:Note SOAP-ENV:mustUnderstand=\"1\">x</ns1:Note>"
                   "</ns1:SendMessageResponse>",
                   SOAP_MUSTUNDERSTAND),
        inEnvelope("ErrorcodeSpeltWithLowerCaseC", Operation::SendMessage,
                   "<ns1:SendMessageResponse><ns1:Response><ns3:Errorcode>1</ns3:Errorcode></ns1:Response>"
                   "</ns1:SendMessageResponse>",
                   SOAP_TAG_MISMATCH),
        inEnvelope("ErrorCodeMissingInResponse", Operation::SendMessage,
                   "<ns1:SendMessageResponse><ns1:Response></ns1:Response></ns1:SendMessageResponse>", SOAP_OCCURS),
        inEnvelope("ErrorCodeNotANumber", Operation::SendMessage,
                   "<ns1:SendMessageResponse><ns1:Response><ns3:ErrorCode>seven</ns3:ErrorCode></ns1:Response>"
                   "</ns1:SendMessageResponse>",
                   SOAP_TYPE),
        // Replies are read as a plain tree: an href is not followed.
        inEnvelope("HrefIsNotFollowed", Operation::SendMessage,
                   "<ns1:SendMessageResponse><ns1:Response href=\"#r\"/></ns1:SendMessageResponse>"
                   "<ns3:DispatcherErrorCodeType id=\"r\"><ns3:ErrorCode>5</ns3:ErrorCode>"
                   "</ns3:DispatcherErrorCodeType>",
                   SOAP_OCCURS),
        inEnvelope("ChallengePathBeforeResponse", Operation::GetAuthChallenge,
                   "<ns1:GetAuthChallengeResponse><ns1:ChallengePath>/run/challenge</ns1:ChallengePath>"
                   "<ns1:Response><ns3:ErrorCode>0</ns3:ErrorCode></ns1:Response></ns1:GetAuthChallengeResponse>",
                   SOAP_OK,
                   [](const Responses& r) {
                       // ChallengePath stands before Response in this reply and after it in the
                       // EmptyChallengePath row. Both are SOAP_OK, so the order of the two
                       // children is free.
                       EXPECT_EQ(r.getAuthChallenge.ChallengePath, "/run/challenge");
                       ASSERT_NE(r.getAuthChallenge.Response, nullptr);
                       EXPECT_EQ(r.getAuthChallenge.Response->ErrorCode, 0);
                   }),
        inEnvelope("ChallengePathMissingLeavesResponseRead", Operation::GetAuthChallenge,
                   "<ns1:GetAuthChallengeResponse><ns1:Response><ns3:ErrorCode>9</ns3:ErrorCode></ns1:Response>"
                   "</ns1:GetAuthChallengeResponse>",
                   SOAP_OCCURS,
                   [](const Responses& r) {
                       // The call fails with SOAP_OCCURS because ChallengePath is missing, yet the
                       // Response that did arrive stays filled in. A caller has to look at the
                       // status first, since a readable ErrorCode does not prove that the reply
                       // was complete.
                       ASSERT_NE(r.getAuthChallenge.Response, nullptr);
                       EXPECT_EQ(r.getAuthChallenge.Response->ErrorCode, 9);
                   }),
        inEnvelope("EmptyChallengePath", Operation::GetAuthChallenge,
                   "<ns1:GetAuthChallengeResponse><ns1:Response><ns3:ErrorCode>0</ns3:ErrorCode></ns1:Response>"
                   "<ns1:ChallengePath/></ns1:GetAuthChallengeResponse>",
                   SOAP_OK, [](const Responses& r) { EXPECT_EQ(r.getAuthChallenge.ChallengePath, ""); }),
        inEnvelope("SessionToken", Operation::BeginSession,
                   "<ns1:BeginSessionResponse><ns1:Response><ns3:Token>tok &amp; more \xC3\xA9</ns3:Token>"
                   "</ns1:Response></ns1:BeginSessionResponse>",
                   SOAP_OK,
                   [](const Responses& r) {
                       ASSERT_NE(r.beginSession.Response, nullptr);
                       // The entity comes back as a single ampersand and the UTF-8 pair C3 A9 is
                       // not converted. The Token is thus 13 bytes long: 11 for the plain text
                       // with its last space and 2 for the accented letter.
                       EXPECT_EQ(r.beginSession.Response->Token, "tok & more \xC3\xA9");
                   }),
        inEnvelope("NilToken", Operation::BeginSession,
                   "<ns1:BeginSessionResponse><ns1:Response><ns3:Token xsi:nil=\"true\"/></ns1:Response>"
                   "</ns1:BeginSessionResponse>",
                   SOAP_OK,
                   [](const Responses& r) {
                       // Nil counts as present. The Token element is there, so the status is
                       // SOAP_OK and not SOAP_OCCURS, and the Response around it exists. Contrast
                       // the NilResponse row, where the nil mark stands one level higher and the
                       // pointer itself is null.
                       ASSERT_NE(r.beginSession.Response, nullptr);
                       // A nil Token reads as empty text, so the caller gets no sign of the
                       // difference between nil and empty.
                       EXPECT_EQ(r.beginSession.Response->Token, "");
                   })),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// ---- The wire message of GetMessage -------------------------------------
INSTANTIATE_TEST_SUITE_P(
    Message, Reply,
    ::testing::Values(
        inEnvelope("NoMessageWaiting", Operation::GetMessage, "<ns1:GetMessageResponse/>", SOAP_OK,
                   [](const Responses& r) { EXPECT_EQ(r.getMessage.Response, nullptr); }),
        inEnvelope("NilMessage", Operation::GetMessage,
                   "<ns1:GetMessageResponse><ns1:Response xsi:nil=\"true\"/></ns1:GetMessageResponse>", SOAP_OK,
                   [](const Responses& r) { EXPECT_EQ(r.getMessage.Response, nullptr); }),
        inEnvelope("RequiredMembersOnly", Operation::GetMessage, messageResponse(kMessageChildren), SOAP_OK,
                   [](const Responses& r) {
                       const ns3__LocalMessageType* m = r.getMessage.Response;
                       // GetMessage may succeed without a message, so SOAP_OK alone does not allow
                       // the pointer to be used.
                       ASSERT_NE(m, nullptr);
                       EXPECT_EQ(m->Token, "their-token");
                       EXPECT_EQ(m->Topic, "weather");
                       EXPECT_EQ(m->ReplyTopic, "back");
                       EXPECT_EQ(m->Type, "forecast");
                       EXPECT_EQ(m->Priority, 3);
                       EXPECT_EQ(m->MessageId, "m-1");
                       // Optional children are pointers, so an absent one is null and can be told
                       // from a DeliveryMode of 0 or an empty SessionId. Requests follow the same
                       // rule in the other direction: a null optional member is left out of the
                       // message.
                       EXPECT_EQ(m->DeliveryMode, nullptr);
                       EXPECT_EQ(m->SessionId, nullptr);
                       EXPECT_EQ(m->Payload, nullptr);
                   }),
        inEnvelope("ChildrenInAnotherOrder", Operation::GetMessage,
                   messageResponse("<ns3:Payload><x:Doc xmlns:x=\"urn:x\"><x:Part>1</x:Part></x:Doc></ns3:Payload>"
                                   "<ns3:MessageId>m-2</ns3:MessageId><ns3:SessionId>s-2</ns3:SessionId>"
                                   "<ns3:DeliveryMode>1</ns3:DeliveryMode><ns3:Priority>5</ns3:Priority>"
                                   "<ns3:Type>t</ns3:Type><ns3:ReplyTopic>r</ns3:ReplyTopic>"
                                   "<ns3:Topic>news</ns3:Topic><ns3:Token>k</ns3:Token>"),
                   SOAP_OK,
                   [](const Responses& r) {
                       // The children arrive in the reverse of the order in which requests write
                       // them, Payload first and Token last. They have to be matched by name,
                       // because reading by position would put values into the wrong members.
                       const ns3__LocalMessageType* m = r.getMessage.Response;
                       ASSERT_NE(m, nullptr);
                       EXPECT_EQ(m->Topic, "news");
                       EXPECT_EQ(m->Token, "k");
                       EXPECT_EQ(m->Priority, 5);
                       // Asserted before the value is read through the pointer, as for SessionId
                       // below.
                       ASSERT_NE(m->DeliveryMode, nullptr);
                       EXPECT_EQ(*m->DeliveryMode, 1);
                       ASSERT_NE(m->SessionId, nullptr);
                       EXPECT_EQ(*m->SessionId, "s-2");
                       // Two pointers can be null here: Payload when the child is absent, and the
                       // text in it when the child is empty. Both are asserted first, because a
                       // std::string must not be built from a null pointer.
                       ASSERT_NE(m->Payload, nullptr);
                       ASSERT_NE(m->Payload->__any, nullptr);
                       const std::string any = m->Payload->__any;
                       // The payload is kept as XML text and not parsed into members, so the inner
                       // element is looked for with its tags and its prefix.
                       EXPECT_NE(any.find("<x:Part>1</x:Part>"), std::string::npos) << any;
                       // A reverse search limited to position 0 can match only at the very start,
                       // which makes this a starts-with test. The text has to begin with the Doc
                       // element itself, without the Payload tag or white space before it. The
                       // rest of the start tag is left open.
                       EXPECT_EQ(any.rfind("<x:Doc", 0), 0u) << any;
                   }),
        inEnvelope("EmptyPayload", Operation::GetMessage, messageResponse(kMessageChildren + "<ns3:Payload/>"),
                   SOAP_OK,
                   [](const Responses& r) {
                       ASSERT_NE(r.getMessage.Response, nullptr);
                       // An empty Payload element still creates the struct, unlike an absent one,
                       // which leaves this pointer null in the RequiredMembersOnly row.
                       ASSERT_NE(r.getMessage.Response->Payload, nullptr);
                       // With no element inside there is no text, and that shows as null and not
                       // as an empty string. Code that reads a payload therefore has to test both
                       // pointers. At most one element may stand inside: the next row sends two
                       // and expects SOAP_TAG_MISMATCH.
                       EXPECT_EQ(r.getMessage.Response->Payload->__any, nullptr);
                   }),
        inEnvelope("PayloadWithTwoElements", Operation::GetMessage,
                   messageResponse(kMessageChildren + "<ns3:Payload><a/><b/></ns3:Payload>"), SOAP_TAG_MISMATCH),
        inEnvelope("MissingMessageId", Operation::GetMessage,
                   messageResponse("<ns3:Token>k</ns3:Token><ns3:Topic>t</ns3:Topic><ns3:ReplyTopic/>"
                                   "<ns3:Type/><ns3:Priority>1</ns3:Priority>"),
                   SOAP_OCCURS),
        inEnvelope("MissingPriority", Operation::GetMessage,
                   messageResponse("<ns3:Token>k</ns3:Token><ns3:Topic>t</ns3:Topic><ns3:ReplyTopic/>"
                                   "<ns3:Type/><ns3:MessageId>m</ns3:MessageId>"),
                   SOAP_OCCURS),
        inEnvelope("TopicTwice", Operation::GetMessage, messageResponse(kMessageChildren + "<ns3:Topic>x</ns3:Topic>"),
                   SOAP_TAG_MISMATCH),
        inEnvelope("ChildOutsideTheMessageType", Operation::GetMessage,
                   messageResponse(kMessageChildren + "<ns3:Colour>red</ns3:Colour>"), SOAP_TAG_MISMATCH),
        inEnvelope("ChildInTheServiceNamespace", Operation::GetMessage,
                   messageResponse(kMessageChildren + "<ns1:Topic>x</ns1:Topic>"), SOAP_TAG_MISMATCH)),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// ---- Envelope, header and namespaces: matched by URI, not by prefix ------
INSTANTIATE_TEST_SUITE_P(
    Envelope, Reply,
    ::testing::Values(
        whole("OtherPrefixesForTheContractUris", Operation::SendMessage,
              envelopeWith("e", kSoap11,
                           " xmlns:svc=\"" RELAYGATE_SERVICE_NAMESPACE "\" xmlns:typ=\"" RELAYGATE_TYPES_NAMESPACE "\"",
                           "<svc:SendMessageResponse><svc:Response><typ:ErrorCode>8</typ:ErrorCode></svc:Response>"
                           "</svc:SendMessageResponse>"),
              SOAP_OK, [](const Responses& r) { sendResultIs(r, 8); }),
        whole("DefaultNamespaces", Operation::SendMessage,
              envelopeWith("e", kSoap11, "",
                           "<SendMessageResponse xmlns=\"" RELAYGATE_SERVICE_NAMESPACE "\"><Response>"
                           "<ErrorCode xmlns=\"" RELAYGATE_TYPES_NAMESPACE "\">4</ErrorCode></Response>"
                           "</SendMessageResponse>"),
              SOAP_OK, [](const Responses& r) { sendResultIs(r, 4); }),
        whole("ContractPrefixesBoundToOtherUris", Operation::SendMessage,
              envelopeWith("SOAP-ENV", kSoap11, " xmlns:ns1=\"urn:other:service\" xmlns:ns3=\"urn:other:types\"",
                           errorCodeResponse("SendMessageResponse", 1)),
              SOAP_TAG_MISMATCH),
        whole("TypesInTheServiceNamespace", Operation::SendMessage,
              envelopeWith("SOAP-ENV", kSoap11, kContractDeclarations,
                           "<ns1:SendMessageResponse><ns1:Response><ns1:ErrorCode>1</ns1:ErrorCode></ns1:Response>"
                           "</ns1:SendMessageResponse>"),
              SOAP_TAG_MISMATCH),
        whole("Soap12Envelope", Operation::SendMessage,
              envelopeWith("env", kSoap12, kContractDeclarations, errorCodeResponse("SendMessageResponse", 3)), SOAP_OK,
              [](const Responses& r) { sendResultIs(r, 3); }),
        whole("OlderSchemaInstanceNamespace", Operation::GetMessage,
              envelopeWith("SOAP-ENV", kSoap11,
                           kContractDeclarations + " xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\"",
                           "<ns1:GetMessageResponse><ns1:Response xsi:nil=\"true\"/></ns1:GetMessageResponse>"),
              SOAP_OK, [](const Responses& r) { EXPECT_EQ(r.getMessage.Response, nullptr); }),
        whole("OlderSchemaNamespaceInTypeAttribute", Operation::SendMessage,
              envelopeWith("SOAP-ENV", kSoap11,
                           kContractDeclarations +
                               " xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\""
                               " xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\"",
                           "<ns1:SendMessageResponse><ns1:Response><ns3:ErrorCode xsi:type=\"xsd:int\">2"
                           "</ns3:ErrorCode></ns1:Response></ns1:SendMessageResponse>"),
              SOAP_OK, [](const Responses& r) { sendResultIs(r, 2); }),
        whole("HeaderEntryIsSkipped", Operation::SendMessage,
              envelopeWith("SOAP-ENV", kSoap11, kContractDeclarations, errorCodeResponse("SendMessageResponse", 2),
                           "<SOAP-ENV:Header><h:Trace xmlns:h=\"urn:h\">1</h:Trace></SOAP-ENV:Header>"),
              SOAP_OK, [](const Responses& r) { sendResultIs(r, 2); }),
        whole("HeaderEntryMarkedMustUnderstand", Operation::SendMessage,
              envelopeWith("SOAP-ENV", kSoap11, kContractDeclarations, errorCodeResponse("SendMessageResponse", 2),
                           "<SOAP-ENV:Header><h:Trace xmlns:h=\"urn:h\" SOAP-ENV:mustUnderstand=\"1\">1</h:Trace>"
                           "</SOAP-ENV:Header>"),
              SOAP_MUSTUNDERSTAND),
        whole("EnvelopeOfAnotherNamespace", Operation::SendMessage,
              envelopeWith("SOAP-ENV", "urn:not-soap", kContractDeclarations,
                           errorCodeResponse("SendMessageResponse", 1)),
              SOAP_TAG_MISMATCH)),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

}  // namespace
