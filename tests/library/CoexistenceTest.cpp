// librelaygate beside another gSOAP module in one process: the host links
// the shared gSOAP runtime with a contract of its own (same symbol names as
// the library's hidden copy), and both keep working.

#include "ScriptedPeer.h"
#include "TestEnvironment.h"

#include "soapH.h"   // the other module's contract
#include "Other.nsmap"

#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/ServiceHostLock.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::RecordedRequest;
using relaygate::testing::ScriptedPeer;
using relaygate::testing::TestEnvironment;

// Used in both directions: it must be absent from what the other module writes and present in what
// the library sends.
const char* const kServiceUri = "urn:relaygate:dispatcher:1";

// Writes and reads back one greeting with the other module's serialisers.
void roundTripGreeting(const std::string& text, int count)
{
    struct soap* soap = soap_new1(SOAP_XML_STRICT);
    ASSERT_NE(soap, nullptr);
    // The table named namespaces here is the one from Other.nsmap. The library has a table of the
    // same name, and picking up that one would write the wrong namespace, which the two checks on
    // the written text would show.
    soap_set_namespaces(soap, namespaces);

    ns7__Greeting out;
    out.Text = text;
    out.Count = count;
    std::ostringstream written;
    soap->os = &written;
    ASSERT_EQ(soap_write_ns7__Greeting(soap, &out), SOAP_OK);
    soap->os = nullptr;
    EXPECT_NE(written.str().find("urn:relaygate-test:other"), std::string::npos) << written.str();
    EXPECT_EQ(written.str().find(kServiceUri), std::string::npos) << written.str();

    ns7__Greeting in;
    std::istringstream reading(written.str());
    soap->is = &reading;
    ASSERT_EQ(soap_read_ns7__Greeting(soap, &in), SOAP_OK);
    // The context keeps a plain pointer to the stream, so it is cleared once reading is done, as
    // it was after writing.
    soap->is = nullptr;
    EXPECT_EQ(in.Text, text);
    EXPECT_EQ(in.Count, count);

    // The order matters: first the C++ objects the context manages, then its temporary data, and
    // the context itself last.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

// Plays the dispatcher's side of a session. The challenge reply names a file whose content the
// client must send back, BeginSession hands out a fixed token, and operations without a branch of
// their own, such as SendMessage, get error code 0.
CannedReply answer(const RecordedRequest& request, const std::string& challengePath)
{
    const std::string operation = request.operation();
    if (operation == "GetAuthChallenge")
        return CannedReply::envelope("<ns1:GetAuthChallengeResponse><ns1:Response><ns3:ErrorCode>0</ns3:ErrorCode>"
                                     "</ns1:Response><ns1:ChallengePath>" +
                                     challengePath + "</ns1:ChallengePath></ns1:GetAuthChallengeResponse>");
    if (operation == "BeginSession")
        return CannedReply::envelope("<ns1:BeginSessionResponse><ns1:Response><ns3:Token>coexist-token</ns3:Token>"
                                     "</ns1:Response></ns1:BeginSessionResponse>");
    // An answer without a Response element inside carries no message.
    if (operation == "GetMessage")
        return CannedReply::envelope("<ns1:GetMessageResponse/>");
    if (operation == "EndSession")
        return CannedReply::envelope("");
    return CannedReply::envelope("<ns1:" + operation + "Response><ns1:Response><ns3:ErrorCode>0</ns3:ErrorCode>" +
                                 "</ns1:Response></ns1:" + operation + "Response>");
}

// Runs the other module's serialisers before and after the library has posted through its own
// gSOAP code, so a disturbance in either direction shows: in the second greeting, or in the
// request the peer recorded.
TEST(Coexistence, AnotherGsoapModuleAndTheLibraryEachKeepTheirOwnContract)
{
    roundTripGreeting("before", 1);

    TestEnvironment environment;
    // The process id keeps test runs going on at the same time in separate domains.
    const std::string domain = "coexist" + std::to_string(::getpid());
    const std::string challengeDir = environment.root() + "/challenges";
    ASSERT_EQ(::mkdir(challengeDir.c_str(), 0700), 0);
    const std::string challengePath = challengeDir + "/challenge";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // peer can name it to the library.
    std::ofstream(challengePath) << "open-sesame\n";

    ScriptedPeer peer([challengePath](const RecordedRequest& request) { return answer(request, challengePath); });
    environment.writeConfig(domain, {{"Relaygate/ListeningPort", std::to_string(peer.port())},
                                     {"Relaygate/ChallengeDir", challengeDir}});
    // The test process takes the service host's lock itself and holds it until the end of the
    // test, standing in for the host of this domain.
    ServiceHostLock hostLock(domain);
    std::string error;
    ASSERT_TRUE(hostLock.acquire(error)) << error;
    ASSERT_TRUE(Relaygate::init(domain));

    CommonMessageProperties properties;
    properties.targetTopic = "coexist.topic";
    properties.messageType = "note";
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    EXPECT_EQ(MessageDispatcher::getInstance()->postMessage(message), MessageDispatcher::Success);

    roundTripGreeting("after", 2);

    // Kept in a local variable because sent points into it until the last check.
    const auto requests = peer.requests();
    const RecordedRequest* sent = nullptr;
    for (const auto& request : requests) {
        if (request.operation() == "BeginSession") {
            // The file ends in a newline but the expected answer does not: the library has to
            // strip it.
            EXPECT_EQ(request.elementText("ResponseMessage"), "open-sesame");
        }
        if (request.operation() == "SendMessage")
            sent = &request;
    }
    ASSERT_NE(sent, nullptr) << "no SendMessage reached the peer";
    EXPECT_EQ(sent->soapAction, std::string(kServiceUri) + "/SendMessage");
    // The prefix ns1 must be bound to the dispatcher's namespace in the body actually sent, and
    // the other module's namespace must not appear there.
    EXPECT_NE(sent->body.find(std::string("xmlns:ns1=\"") + kServiceUri + "\""), std::string::npos) << sent->body;
    EXPECT_EQ(sent->body.find("urn:relaygate-test:other"), std::string::npos) << sent->body;
    EXPECT_EQ(sent->elementText("Token"), "coexist-token");
    EXPECT_EQ(sent->elementText("Topic"), "coexist.topic");
    EXPECT_EQ(sent->elementText("Type"), "note");
}

}  // namespace
