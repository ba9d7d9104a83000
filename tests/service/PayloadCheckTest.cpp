// The payload check takes a short way for an element that holds only text;
// whatever the markup, its verdict must be libxml2's on the whole markup.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PayloadCheck.h"
// gSOAP's library, when linked in with the contract's types, wants the
// contract's namespace table, which nothing else here brings.
#include "soapH.h"
#include "Relaygate.nsmap"

namespace {

using relaygate::service::isWellFormedElement;
using relaygate::service::isWellFormedElementByParser;

// One markup and the verdict that both checks must give. The name becomes part of the test's name,
// so GoogleTest needs it unique and made of letters, digits and underscores only.
struct Case {
    const char* name;
    std::string markup;
    bool wellFormed;
};

// Builds the list afresh on each call, for the parameterized test and for the mutations. An entry
// added here is therefore also mutated, unless its markup is over 1000 bytes.
std::vector<Case> cases()
{
    const std::string big(70000, 'x');
    // The Nul entry gives its length, 3 + 3 + 4 = 10 bytes, because a plain literal would end at
    // the zero byte and leave an unclosed element. WhiteSpaceOnly shows that markup with no
    // element at all still counts as well formed, and the unbound prefix that a namespace error
    // alone does not spoil the verdict.
    return {
        {"Text", "<TextPayload>hello</TextPayload>", true},
        {"LargeText", "<TextPayload>" + big + "</TextPayload>", true},
        {"Attributes", "<p:T xmlns:p=\"urn:p\" a='1' b=\"2\">text</p:T>", true},
        {"UnboundPrefix", "<p:T>text</p:T>", true},
        {"EmptyContent", "<T></T>", true},
        {"WhiteSpaceOnly", " \t\r\n", true},
        {"TabsAndLineEnds", "<T>a\tb\r\nc\n</T>", true},
        {"Utf8", "<T>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd</T>", true},
        {"Del", "<T>\x7f</T>", true},
        {"C1Control", "<T>\xc2\x85</T>", true},
        {"GreaterThan", "<T>a > b</T>", true},
        {"Brackets", "<T>]] ]>]</T>", true},
        {"TrailingComment", "<T>x</T><!-- c -->", true},
        {"TrailingWhiteSpace", "<T>x</T>\n", true},
        {"GreaterThanInAttribute", "<T a=\">\">x</T>", true},
        {"GreaterThanInAttributeThenText", "<T a=\">y\">x > z</T>", true},
        {"References", "<T>&amp;&#x41;</T>", true},
        {"Nested", "<T><U>x</U>y</T>", true},
        {"SelfClosed", "<T/>", true},
        {"CdataEnd", "<T>a]]>b</T>", false},
        {"CdataEndAtTheEnd", "<T>a]]></T>", false},
        {"LessThanAlone", "<T>a < b</T>", false},
        {"AmpersandAlone", "<T>a & b</T>", false},
        {"UndefinedEntity", "<T>&nbsp;</T>", false},
        {"ControlCharacter", "<T>\x01</T>", false},
        {"Nul", std::string("<T>a\0b</T>", 10), false},
        {"Overlong", "<T>\xc0\xaf</T>", false},
        {"OverlongThreeBytes", "<T>\xe0\x80\xaf</T>", false},
        {"Surrogate", "<T>\xed\xa0\x80</T>", false},
        {"NotACharacter", "<T>\xef\xbf\xbe</T>", false},
        {"BeyondUnicode", "<T>\xf4\x90\x80\x80</T>", false},
        {"CutSequence", "<T>\xe2\x82</T>", false},
        {"StrayContinuation", "<T>\x80</T>", false},
        {"Latin1", "<T>caf\xe9</T>", false},
        {"MismatchedEndTag", "<T>x</U>", false},
        {"UnclosedStartTag", "<T a='1'</T>", false},
        {"AttributeNotQuoted", "<T a=1>x</T>", false},
        {"RepeatedAttribute", "<T a='1' a='2'>x</T>", false},
        // Only a namespace error, as an unbound prefix is.
        {"RepeatedAttributeByNamespace",
         "<T xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:a='1' q:a='2'>x</T>", true},
        {"LessThanInAttribute", "<T a='<'>x</T>", false},
        {"TwoRoots", "<T>x</T><U>y</U>", false},
        {"TextAfterRoot", "<T>x</T>y", false},
        {"NoEndTag", "<T>x", false},
        {"EndTagOnly", "</T>", false},
        {"BadNameStart", "<1T>x</1T>", false},
        {"AttributeValueSwallowsTheEnd", "<T a=\">x</T>", false},
    };
}

class PayloadCheckCases : public ::testing::TestWithParam<Case> {};

TEST_P(PayloadCheckCases, AgreesWithTheWholeParse)
{
    const Case& c = GetParam();
    // The parser is checked against the table first. If both expectations fail alike, the table's
    // verdict is in doubt; if only the second fails, the short way is.
    EXPECT_EQ(c.wellFormed, isWellFormedElementByParser(c.markup));
    EXPECT_EQ(c.wellFormed, isWellFormedElement(c.markup));
}

INSTANTIATE_TEST_SUITE_P(Payloads, PayloadCheckCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Every case, changed at random a byte or a few at a time toward the bytes
// that matter to the short way, gets the whole parse's verdict.
TEST(PayloadCheckMutations, AgreeWithTheWholeParse)
{
    // Unsigned, since values above 0x7f need not fit a plain char. Each entry is one byte, so
    // sizeof is also the number of entries.
    static const unsigned char kBytes[] = {'<', '>', '/', '&', ']', '\'', '"', '=', ' ', 'a', ';', '#', 0x00,
                                           0x01, 0x09, 0x7f, 0x80, 0xbf, 0xc0, 0xc3, 0xe0, 0xed, 0xef, 0xf0, 0xf4,
                                           0xff};
    // The seed is fixed and the generator's sequence is set by the standard, so each run tries the
    // same mutations and a failure can be repeated. Adding or reordering cases shifts the
    // mutations of those after them.
    std::mt19937 random(20261225);
    std::size_t differences = 0;
    for (const Case& c : cases()) {
        // Leaves out LargeText, whose 70000 bytes would be parsed whole 3000 times.
        if (c.markup.size() > 1000)
            continue;
        for (int round = 0; round < 3000; ++round) {
            std::string markup = c.markup;
            const int changes = 1 + static_cast<int>(random() % 3);
            // One to three changes. The shortest cases have 4 bytes, so three erasures still leave
            // one; the check for empty covers shorter cases added later, for which the remainder
            // by a size of 0 would be undefined.
            for (int k = 0; k < changes && !markup.empty(); ++k) {
                // The position is always that of an existing byte, so an insertion lands before
                // the last byte at the latest and never after it.
                const std::size_t at = random() % markup.size();
                const unsigned char byte = kBytes[random() % sizeof kBytes];
                switch (random() % 3) {
                case 0: markup[at] = static_cast<char>(byte); break;
                case 1: markup.insert(at, 1, static_cast<char>(byte)); break;
                default: markup.erase(at, 1); break;
                }
            }
            // A mutation may leave the markup well formed or not, so the verdict is taken from the
            // parser and not from the case.
            const bool expected = isWellFormedElementByParser(markup);
            // The counter moves only when the verdicts differ, because the right side of the && is
            // skipped otherwise. All differences are counted, but only the first ten are printed.
            if (isWellFormedElement(markup) != expected && differences++ < 10)
                ADD_FAILURE() << "verdict differs from the whole parse (" << expected << ") for [" << markup << "]";
        }
    }
    EXPECT_EQ(0u, differences);
}

}  // namespace
