// The library's public codes, texts and version, seen as a host program
// sees them: through the installed headers and the shared library alone.

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <relaygate/RelaygateAll.h>
#include <relaygate/Version.h>

namespace {

// Kept by hand: a code missing here escapes the test of the texts, and fails the comparison with
// the service's table if it is documented there.
const MessageDispatcher::ErrorCode kNamedCodes[] = {
    MessageDispatcher::Success,           MessageDispatcher::LibraryFailure,   MessageDispatcher::EmptyTopic,
    MessageDispatcher::TooManyChallenges, MessageDispatcher::UnsupportedProtocol,
    MessageDispatcher::PayloadNotCarried, MessageDispatcher::RequestTooLarge,  MessageDispatcher::TopicTooLong,
    MessageDispatcher::TooManyTopics,     MessageDispatcher::MessageIdTooLong,
};

// The codes the service documents in its table of "ns3:ErrorCode" values.
std::set<int> serviceCodes()
{
    // The path is a macro set from outside this source. An unreadable file gives empty text and so
    // an empty set, which the test using it rejects.
    std::ifstream file(RELAYGATE_SERVICE_README);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t table = text.find("Values of \"ns3:ErrorCode\"");
    std::set<int> codes;
    if (table == std::string::npos)
        return codes;
    // The table runs from its first row after the heading to the next blank line, or to the end of
    // the text when there is none.
    const std::size_t end = text.find("\n\n", text.find("\n|", table));
    std::istringstream rows(text.substr(table, end - table));
    std::string line;
    while (std::getline(rows, line)) {
        // Digits are counted from column 2: in "| 20 | text" there are two, " |" must follow at
        // column 4, and 20 is added. Header and divider rows have no digit there and drop out.
        // Testing digits > 0 first also keeps the last compare() within the line, where it would
        // otherwise throw.
        std::size_t digits = 0;
        while (2 + digits < line.size() && std::isdigit(static_cast<unsigned char>(line[2 + digits])))
            ++digits;
        if (line.compare(0, 2, "| ") == 0 && digits > 0 && line.compare(2 + digits, 2, " |") == 0)
            codes.insert(std::stoi(line.substr(2, digits)));
    }
    return codes;
}

TEST(PublicCodes, EveryNamedCodeHasATextOfItsOwn)
{
    // 999 is no named code, so its text is the fallback. A named code without a text of its own
    // would return the same.
    const std::string general = MessageDispatcher::errorText(999);
    std::set<std::string> seen;
    for (MessageDispatcher::ErrorCode code : kNamedCodes) {
        const char* text = MessageDispatcher::errorText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_NE(general, text) << code;
        EXPECT_TRUE(seen.insert(text).second) << code << ": " << text;
    }
}

TEST(PublicCodes, AnUnknownCodeGetsTheGeneralText)
{
    // 19 and 28 lie just outside the named run that starts at 20 and ends at 27; the two limits
    // show that extreme values are handled as well.
    for (std::int32_t code : {-1, 1, 11, 19, 28, 999, INT32_MIN, INT32_MAX}) {
        const char* text = MessageDispatcher::errorText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STREQ(text, "refused by the dispatcher service") << code;
    }
}

TEST(PublicCodes, TheServicesCodesAllHaveNames)
{
    const std::set<int> documented = serviceCodes();
    // Without this, a moved file or a reworded heading would let the loop below pass with nothing
    // checked.
    ASSERT_FALSE(documented.empty());
    // Compared in one direction only: a named code that the service does not document is no
    // failure.
    std::set<int> named(std::begin(kNamedCodes), std::end(kNamedCodes));
    for (int code : documented)
        EXPECT_TRUE(named.count(code)) << "service/README.md lists code " << code
                                       << ", which MessageDispatcher::ErrorCode does not name";
    // Fixes the numbers themselves, since inserting or reordering enumerators would shift them
    // while the names still compile.
    EXPECT_EQ(MessageDispatcher::EmptyTopic, 20);
    EXPECT_EQ(MessageDispatcher::TooManyTopics, 26);
    EXPECT_EQ(MessageDispatcher::MessageIdTooLong, 27);
}

TEST(PublicVersion, TheLibraryAndTheHeadersSayTheProjectsVersion)
{
    // The first value comes from the shared library at run time, the second from the header at
    // compile time, so a mismatched pair fails here.
    EXPECT_STREQ(Relaygate::version(), RELAYGATE_PROJECT_VERSION);
    EXPECT_STREQ(RELAYGATE_VERSION_STRING, RELAYGATE_PROJECT_VERSION);
    const std::string parts = std::to_string(RELAYGATE_VERSION_MAJOR) + "." + std::to_string(RELAYGATE_VERSION_MINOR) +
                              "." + std::to_string(RELAYGATE_VERSION_PATCH);
    EXPECT_EQ(parts, RELAYGATE_PROJECT_VERSION);
    // Two decimal digits each for minor and patch: 1.2.3 is 10203.
    EXPECT_EQ(RELAYGATE_VERSION,
              RELAYGATE_VERSION_MAJOR * 10000 + RELAYGATE_VERSION_MINOR * 100 + RELAYGATE_VERSION_PATCH);
}

}  // namespace
