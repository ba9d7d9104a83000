// The mapping of topics to NATS subject tokens: every topic comes back
// unchanged, and no token could be taken by NATS for more than one token or
// for a wildcard.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SubjectCodec.h"

namespace relaygate {
namespace federation {
namespace {

struct TokenCase {
    const char* name;
    std::string topic;
    std::string token;
};

class SubjectTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(SubjectTokenTest, EncodesToOneSafeTokenAndBack)
{
    const TokenCase& c = GetParam();
    const std::string token = topicToken(c.topic);
    EXPECT_EQ(c.token, token);
    for (unsigned char ch : token) {
        EXPECT_TRUE(std::isalnum(ch) || ch == '-' || ch == '_' || ch == '~') << "byte " << int(ch) << " in " << token;
    }
    std::string decoded = "not touched";
    ASSERT_EQ(TokenKind::Escaped, decodeTopicToken(token, decoded));
    EXPECT_EQ(c.topic, decoded);
}

INSTANTIATE_TEST_SUITE_P(
    AwkwardTopics, SubjectTokenTest,
    ::testing::Values(TokenCase{"plain", "alarms", "alarms"},
                      TokenCase{"dots", "plant.north.alarms", "plant~2Enorth~2Ealarms"},
                      TokenCase{"lone_dot", ".", "~2E"},
                      TokenCase{"space", "two words", "two~20words"},
                      TokenCase{"only_space", " ", "~20"},
                      TokenCase{"star", "*", "~2A"},
                      TokenCase{"greater", ">", "~3E"},
                      TokenCase{"wildcards_inside", "a.*.>", "a~2E~2A~2E~3E"},
                      TokenCase{"tilde", "~", "~7E"},
                      TokenCase{"escape_lookalike", "~41", "~7E41"},
                      TokenCase{"double_tilde", "~~", "~7E~7E"},
                      TokenCase{"empty", "", "~"},
                      TokenCase{"tab_newline", "a\tb\nc\r", "a~09b~0Ac~0D"},
                      TokenCase{"non_ascii", "K\xC3\xBChlung", "K~C3~BChlung"},
                      TokenCase{"emoji", "\xF0\x9F\x94\xA5", "~F0~9F~94~A5"},
                      TokenCase{"invalid_utf8", std::string("\xFF\xFE", 2), "~FF~FE"},
                      TokenCase{"nul_byte", std::string("a\0b", 3), "a~00b"},
                      TokenCase{"dash_underscore", "-_", "-_"},
                      TokenCase{"percent_and_slash", "50%/x", "50~25~2Fx"},
                      TokenCase{"dollar_system_like", "$SYS", "~24SYS"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(SubjectCodecTest, TopicsThatDifferGetDifferentTokens)
{
    const std::string topics[] = {"", "~", "~7E", ".", "~2E", "a.b", "a~2Eb", "a b", "A", "a"};
    for (const std::string& a : topics) {
        for (const std::string& b : topics) {
            if (a != b) {
                EXPECT_NE(topicToken(a), topicToken(b)) << "\"" << a << "\" and \"" << b << "\"";
            }
        }
    }
}

TEST(SubjectCodecTest, LongTopicsAreHashedIntoOneBoundedToken)
{
    const std::string longest(4096, 'x');
    const std::string escapedJustFits(kMaxEscapedTokenBytes, 'y');
    const std::string escapedTooLong = std::string(kMaxEscapedTokenBytes / 3 + 1, '.');

    EXPECT_EQ(escapedJustFits, topicToken(escapedJustFits));
    for (const std::string& topic : {longest, escapedTooLong}) {
        const std::string token = topicToken(topic);
        ASSERT_EQ(18u, token.size()) << token;
        EXPECT_EQ("~~", token.substr(0, 2));
        EXPECT_EQ(token, topicToken(topic)) << "the same topic always maps to the same subject";
        std::string decoded;
        EXPECT_EQ(TokenKind::Hashed, decodeTopicToken(token, decoded));
    }
    EXPECT_NE(topicToken(longest), topicToken(longest + "x"));
}

TEST(SubjectCodecTest, TokensNoEncoderWritesAreRefused)
{
    const char* malformed[] = {"", "a.b", "a b", "*", ">", "~4", "~4G", "~2e", "~41", "ab~", "~~", "~~zz"};
    for (const char* token : malformed) {
        std::string decoded = "kept";
        EXPECT_EQ(TokenKind::Malformed, decodeTopicToken(token, decoded)) << "\"" << token << "\"";
    }
}

TEST(SubjectCodecTest, SubjectIsPrefixAndToken)
{
    EXPECT_EQ("relaygate.plant.alarms", subjectFor("relaygate.plant", "alarms"));
    EXPECT_EQ("relaygate.plant.a~2Eb", subjectFor("relaygate.plant", "a.b"));
    EXPECT_EQ("relaygate.plant.~", subjectFor("relaygate.plant", ""));
}

// The subject of the sites' last numbers is under the prefix (an account
// that may use only the prefix carries it) and no topic's subject.
TEST(SubjectCodecTest, TheNumbersSubjectIsUnderThePrefixAndNoTopicsSubject)
{
    const std::string subject = numbersSubject("relaygate.plant");
    ASSERT_EQ(0u, subject.rfind("relaygate.plant.", 0)) << subject;
    const std::string token = subject.substr(std::string("relaygate.plant.").size());
    EXPECT_EQ(std::string::npos, token.find('.')) << "one token, so `prefix.*` would match it like a topic";
    std::string decoded;
    EXPECT_EQ(TokenKind::Malformed, decodeTopicToken(token, decoded)) << token;
    // Neither its own letters nor the bytes of the token as a topic get it.
    for (const std::string& topic : {std::string("numbers"), std::string("~~numbers"), token, std::string("~")})
        EXPECT_NE(subject, subjectFor("relaygate.plant", topic)) << topic;
}

TEST(SubjectCodecTest, PrefixesMustBePlainSubjectTokens)
{
    for (const char* good : {"relaygate", "relaygate.plant", "site-1.a_b", "x.~.y"})
        EXPECT_TRUE(isValidSubjectPrefix(good)) << good;
    for (const std::string& bad : std::vector<std::string>{"", ".", "a.", ".a", "a..b", "a.*", "a.>", "*", ">", "a b", "a\tb", "a*b",
                                  "K\xC3\xBChl", std::string(257, 'a')})
        EXPECT_FALSE(isValidSubjectPrefix(bad)) << bad;
    EXPECT_TRUE(isValidSubjectPrefix(std::string(256, 'a')));
}

}  // namespace
}  // namespace federation
}  // namespace relaygate
