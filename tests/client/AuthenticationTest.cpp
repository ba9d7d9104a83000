// Opening a session: what BeginSession carries for each kind of challenge,
// and what EndSession carries.

#include <functional>
#include <ostream>
#include <string>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "RecordingSink.h"

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::ClientFixture;
using relaygate::testing::FakeDispatcher;
using relaygate::testing::RecordedRequest;
using relaygate::testing::RecordingSink;

// Whether the request carries the element with content; a nil element, as
// the writer may put for a required member that is absent, carries nothing.
bool hasElement(const RecordedRequest& request, const std::string& localName)
{
    // An element that has attributes and content is still found, through its closing tag. A nil
    // element such as <ns1:Token xsi:nil="true"/> matches neither form, while an empty
    // <ns1:Token></ns1:Token> counts as present. The leading colon keeps "Request" from matching
    // inside a longer name that merely ends in it.
    return request.body.find(":" + localName + ">") != std::string::npos ||
           request.body.find(":" + localName + "/>") != std::string::npos;
}

struct ChallengeCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the list and hold
    // only letters, digits and underscores.
    const char* name;
    // Makes the challenge reply, given the fixture's challenge folder and
    // the test's root.
    std::function<CannedReply(ClientFixture&)> challenge;
    bool answered;           // BeginSession carries Request and AuthResponse
    // Empty when nothing is answered, but also when an answer is sent although the file gave no
    // word.
    std::string answer;      // its ResponseMessage
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const ChallengeCase& c, std::ostream* os)
{
    *os << c.name;
}

// The using-declarations make protected fixture members public, because the lambdas in the case
// list are not members of the class and could not reach them otherwise.
class ChallengeTest : public ClientFixture, public ::testing::WithParamInterface<ChallengeCase> {
public:
    using ClientFixture::m_challengeDir;
    using ClientFixture::m_env;
    using ClientFixture::writeChallenge;
};

TEST_P(ChallengeTest, DecidesWhatBeginSessionCarries)
{
    // Scripted before the post, since posting the first message is what opens the session and asks
    // for the challenge.
    m_service.script("GetAuthChallenge", GetParam().challenge(*this));

    // The post succeeds in every case, with or without an answer: what differs is only the content
    // of BeginSession.
    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    const auto begins = m_service.requestsOf("BeginSession");
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(1u, begins.size());
    const RecordedRequest& begin = begins[0].request;
    // Comparing with the flag checks both directions: the elements must be there in an answered
    // case and must be absent in the others.
    EXPECT_EQ(GetParam().answered, hasElement(begin, "Request")) << begin.body;
    EXPECT_EQ(GetParam().answered, hasElement(begin, "Token")) << begin.body;
    EXPECT_EQ(GetParam().answered, hasElement(begin, "AuthResponse"));
    EXPECT_EQ(GetParam().answered, hasElement(begin, "ResponseMessage"));
    EXPECT_EQ(GetParam().answer, begin.elementText("ResponseMessage"));
    // Holds for every case. Together with the presence check above, an answered case needs a Token
    // element that exists and is empty.
    EXPECT_EQ("", begin.elementText("Token"));
}

INSTANTIATE_TEST_SUITE_P(
    Challenges, ChallengeTest,
    ::testing::Values(
        ChallengeCase{"FirstWordOfTheFile",
                      [](ClientFixture& f) {
                          // The cast is valid because the test body passes itself, a
                          // ChallengeTest, and it is needed to reach the names made public there.
                          auto& t = static_cast<ChallengeTest&>(f);
                          // The blank lines and spaces are skipped and the word ends at the next
                          // space, so "second" is not part of the answer.
                          return FakeDispatcher::challengeReply(t.writeChallenge("c", "\n\n  4f2a77 second\n"));
                      },
                      true, "4f2a77"},
        ChallengeCase{"NonZeroCodeWithAPathIsStillAnswered",
                      [](ClientFixture& f) {
                          auto& t = static_cast<ChallengeTest&>(f);
                          return FakeDispatcher::challengeReply(t.writeChallenge("c", "word"), 3);
                      },
                      true, "word"},
        ChallengeCase{"MissingFileGivesAnEmptyAnswer",
                      [](ClientFixture& f) {
                          auto& t = static_cast<ChallengeTest&>(f);
                          // The path lies inside the folder but nothing was created there. The
                          // challenge still counts as answered, with an empty ResponseMessage.
                          return FakeDispatcher::challengeReply(t.m_challengeDir + "/gone");
                      },
                      true, ""},
        ChallengeCase{"FileOutsideTheChallengeFolderIsNotRead",
                      [](ClientFixture& f) {
                          auto& t = static_cast<ChallengeTest&>(f);
                          const std::string secret = t.m_env.root() + "/secret";
                          // The name is appended to the challenge folder, so the file lands one
                          // level up, at the path held in `secret`. It exists and has content, so
                          // the empty answer comes from its location and not from a missing file.
                          t.writeChallenge("../secret", "private-key");
                          return FakeDispatcher::challengeReply(secret);
                      },
                      true, ""},
        ChallengeCase{"FifoDoesNotHang",
                      [](ClientFixture& f) {
                          auto& t = static_cast<ChallengeTest&>(f);
                          const std::string fifo = t.m_challengeDir + "/fifo";
                          ::mkfifo(fifo.c_str(), 0600);
                          // Nobody writes to the FIFO, so a plain blocking open for reading would
                          // wait forever and the post would not return.
                          return FakeDispatcher::challengeReply(fifo);
                      },
                      true, ""},
        ChallengeCase{"EmptyPathSendsNoChallengeElements",
                      [](ClientFixture&) { return FakeDispatcher::challengeReply(""); }, false, ""},
        ChallengeCase{"FailedChallengeSendsNoChallengeElements",
                      [](ClientFixture&) { return CannedReply::fault("SOAP-ENV:Server"); }, false, ""},
        ChallengeCase{"ChallengeWithoutResponseElementIsNotAnswered",
                      [](ClientFixture& f) {
                          auto& t = static_cast<ChallengeTest&>(f);
                          // The path names a good file, yet the nil Response alone is enough for
                          // nothing to be answered.
                          return CannedReply::envelope(
                              "<ns1:GetAuthChallengeResponse><ns1:Response xsi:nil=\"true\"/><ns1:ChallengePath>" +
                              t.writeChallenge("c", "word") + "</ns1:ChallengePath></ns1:GetAuthChallengeResponse>");
                      },
                      false, ""}),
    [](const ::testing::TestParamInfo<ChallengeCase>& info) { return std::string(info.param.name); });

class AuthenticationTest : public ClientFixture {};

TEST_F(AuthenticationTest, NewSessionAsksWithAnEmptyTokenEvenWhenOneIsHeld)
{
    m_service.setChallengePath(writeChallenge("c", "answer"));
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    // Only the next SendMessage gets this fault. The client reacts by opening a second session and
    // sending again, which is why the post below still returns 0.
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));

    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));

    const auto begins = m_service.requestsOf("BeginSession");
    ASSERT_EQ(2u, begins.size());
    for (const auto& begin : begins) {
        EXPECT_TRUE(hasElement(begin.request, "Request"));
        // The second request is made after a token was obtained for the first session, and must
        // not carry it.
        EXPECT_EQ("", begin.request.elementText("Token"));
        EXPECT_EQ("answer", begin.request.elementText("ResponseMessage"));
    }
}

TEST_F(AuthenticationTest, RefusedAnswerFailsTheOperationWithoutSending)
{
    m_service.script("BeginSession", CannedReply::fault("SOAP-ENV:Client", "wrong answer"));

    EXPECT_EQ(10, dispatcher()->postMessage(message("t")));

    // The post gave up at BeginSession, so the message never reached the service.
    EXPECT_EQ(0u, m_service.count("SendMessage"));
}

TEST_F(AuthenticationTest, EndSessionCarriesTheSessionToken)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    // The sink was the only one, so its removal empties the table, which stops the receiver thread
    // and ends the session.
    ASSERT_EQ(0, dispatcher()->removeSubscriber(&sink, "t"));

    const auto ends = m_service.requestsOf("EndSession");
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(m_service.tokenOf(1), ends[0].request.elementText("Token"));
}

TEST_F(AuthenticationTest, EndSessionWithoutATokenCarriesAnEmptyOne)
{
    // A nil token opens no session, so no token is ever held.
    m_service.script("BeginSession", CannedReply::envelope("<ns1:BeginSessionResponse><ns1:Response xsi:nil=\"true\"/>"
                                                           "</ns1:BeginSessionResponse>"));
    // Each scripted reply serves one call, so a second BeginSession would get no token either.
    m_service.script("BeginSession", CannedReply::envelope("<ns1:BeginSessionResponse><ns1:Response xsi:nil=\"true\"/>"
                                                           "</ns1:BeginSessionResponse>"));
    // Never registered, so the removal finds nothing to erase and still returns 0.
    RecordingSink& stranger = newSink();

    // The table is empty, so the removal ends the session.
    EXPECT_EQ(0, dispatcher()->removeSubscriber(&stranger, "t"));

    const auto ends = m_service.requestsOf("EndSession");
    ASSERT_EQ(1u, ends.size());
    // The presence check matters here, as the text comparison alone would not show that the
    // element was sent.
    EXPECT_TRUE(hasElement(ends[0].request, "Token"));
    EXPECT_EQ("", ends[0].request.elementText("Token"));
}

}  // namespace
