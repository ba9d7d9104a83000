// A service of another user on the endpoint's port: no call sends it
// anything, whatever the operation, and the context goes on working with a
// service of this user.

#include <memory>

#include "CallFixture.h"
#include "ForeignService.h"
#include "ThrowawayUser.h"

namespace {

using relaygate::testing::CallFixture;
using relaygate::testing::CannedReply;
using relaygate::testing::ForeignService;
using relaygate::testing::Operation;
using relaygate::testing::ThrowawayUser;

class ForeignPeer : public CallFixture {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so m_foreign stays null and the test body does not run.
        if (!m_user.available())
            GTEST_SKIP() << m_user.reason();
        m_foreign.reset(new ForeignService(m_user));
    }

    // Declared before m_foreign because the service is started through this user; members are
    // destroyed in reverse order, so the user also outlives the service object.
    ThrowawayUser m_user;
    std::unique_ptr<ForeignService> m_foreign;
};

TEST_F(ForeignPeer, NoCallSendsAnythingToAnotherUsersServiceAndOurOwnStillAnswers)
{
    const Operation operations[] = {Operation::GetAuthChallenge, Operation::BeginSession, Operation::EndSession,
                                    Operation::SendMessage,      Operation::GetMessage,   Operation::SubscribeTopic,
                                    Operation::UnsubscribeTopic};
    for (Operation operation : operations) {
        EXPECT_EQ(relaygate::testing::invoke(soap, m_foreign->endpoint().c_str(), operation, requests, responses),
                  SOAP_TCP_ERROR)
            << operation;
        // SOAP_TCP_ERROR is also what a port with no listener gives, so the problem text must name
        // the other user's uid to show why the call was refused.
        EXPECT_NE(relaygate::callProblem(soap).find("belongs to user " + std::to_string(m_user.uid())),
                  std::string::npos)
            << relaygate::callProblem(soap);
        relaygate::releaseCallMemory(soap);
    }
    // The service logs a byte count only when a connection ends. Without this wait, zero bytes
    // could just mean that connections were still open.
    ASSERT_TRUE(m_foreign->waitForEnded(7, std::chrono::seconds(20)));
    // Seven operations give seven connections, so no call tried a second time.
    EXPECT_EQ(m_foreign->accepted(), 7u);
    EXPECT_EQ(m_foreign->bytesReceived(), 0u);
    EXPECT_EQ(responses.getMessage.Response, nullptr);

    // The scripted peer runs as this test's user.
    peer.enqueue(CannedReply::envelope("<ns1:SendMessageResponse><ns1:Response><ns3:ErrorCode>3</ns3:ErrorCode>"
                                       "</ns1:Response></ns1:SendMessageResponse>"));
    // The same context that was refused seven times now reaches a service of its own user.
    ASSERT_EQ(call(Operation::SendMessage), SOAP_OK);
    ASSERT_NE(responses.sendMessage.Response, nullptr);
    EXPECT_EQ(responses.sendMessage.Response->ErrorCode, 3);
}

}  // namespace
