/*
 * Checks which texts the two payload factories accept and which they refuse. A create call gives
 * either a payload that returns its input byte for byte, or an empty pointer with a reason in the
 * error string, and the tests are parameterised over one list of inputs for each outcome. Both
 * refusing suites share RefusedCase, whose name also becomes part of the test's name. The lists
 * set out the rules: an XML payload is exactly one element that stands on its own, a text payload
 * is valid UTF-8 made of characters XML can carry.
 */
#include <string>

#include <gtest/gtest.h>

#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

namespace {

struct RefusedCase {
    const char* name;
    // A std::string and not a char pointer, because some cases hold a zero byte that would end a C
    // string early.
    std::string text;
    const char* reasonPart;   // a piece of the reason that names the fault
};

// gtest uses this to print the parameter, so a failure shows the case's name.
std::ostream& operator<<(std::ostream& out, const RefusedCase& c)
{
    return out << c.name;
}

class XmlPayloadAccepts : public ::testing::TestWithParam<std::string> {};

TEST_P(XmlPayloadAccepts, OneSelfContainedElementAndKeepsItsMarkup)
{
    std::string error;
    boost::shared_ptr<XmlPayload> payload = XmlPayload::create(GetParam(), error);
    // Stops here on an empty pointer, since the next check dereferences it.
    ASSERT_TRUE(payload) << error;
    EXPECT_EQ(GetParam(), payload->element());
}

// Markup must come back untouched, so the list holds comments, CDATA, single quotes and character
// references that a parse and rewrite could change. The last entry has escaped ampersands, quotes
// and line breaks in an inner element's attribute; on the outermost element the same escapes are
// refused, as the cases further down show.
INSTANTIATE_TEST_SUITE_P(
    Elements, XmlPayloadAccepts,
    ::testing::Values("<a/>", "<order id=\"7\" state='open'><line qty=\"2\">bolts &amp; nuts</line></order>",
                      "<p:order xmlns:p=\"urn:example:orders\"><p:line/></p:order>",
                      "<order xmlns=\"urn:example:orders\"><line xmlns:q=\"urn:q\" q:kind=\"x\"/></order>",
                      "<a>  spaced\n text <!-- note --> <![CDATA[<raw>]]> <?pi data?></a>",
                      "<a xml:lang=\"de\">Gr\xC3\xBC\xC3\x9F\x65</a>", "<a>&#13;&#x1F600;&lt;</a>",
                      "<a k=\"x&gt;y\" j=\"it's\"/>",
                      "<a><b k=\"&amp; &lt; &quot; &#9;&#10;&#13;\" j='\"'/></a>"));

class XmlPayloadRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(XmlPayloadRefuses, AnythingButOneElementWithAReason)
{
    std::string error;
    boost::shared_ptr<XmlPayload> payload = XmlPayload::create(GetParam().text, error);
    EXPECT_FALSE(payload);
    EXPECT_NE(std::string::npos, error.find(GetParam().reasonPart)) << "reason: " << error;
}

// The expected pieces differ by cause, so a text that is refused on other grounds than the
// intended ones can fail too. The zero byte case gives its length, 10, because the string
// constructor would otherwise stop right after the x.
INSTANTIATE_TEST_SUITE_P(
    Texts, XmlPayloadRefuses,
    ::testing::Values(
        RefusedCase{"empty", "", "empty"},
        RefusedCase{"plain text", "hello", "before the element"},
        RefusedCase{"unclosed", "<a><b></a>", "not well-formed"},
        RefusedCase{"unterminated start tag", "<a", "after the element"},
        RefusedCase{"two elements", "<a/><b/>", "not well-formed"},
        RefusedCase{"leading blank", " <a/>", "before the element"},
        RefusedCase{"trailing newline", "<a/>\n", "after the element"},
        RefusedCase{"trailing text", "<a/>tail", "after the element"},
        RefusedCase{"xml declaration", "<?xml version=\"1.0\"?><a/>", "XML declaration"},
        RefusedCase{"comment before", "<!-- c --><a/>", "comment"},
        RefusedCase{"comment after", "<a/><!-- c -->", "exactly one element"},
        RefusedCase{"processing instruction after", "<a/><?pi x?>", "exactly one element"},
        RefusedCase{"undeclared element prefix", "<p:a/>", "namespace"},
        RefusedCase{"undeclared attribute prefix", "<a q:x=\"1\"/>", "namespace"},
        RefusedCase{"prefix declared outside its scope", "<a><b xmlns:p=\"urn:p\"/><p:c/></a>", "namespace"},
        RefusedCase{"doctype with entity",
                    "<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", "DOCTYPE"},
        RefusedCase{"undeclared entity", "<a>&e;</a>", "not well-formed"},
        RefusedCase{"external entity reference", "<a>&xxe;</a>", "not well-formed"},
        RefusedCase{"bare ampersand", "<a>fish & chips</a>", "not well-formed"},
        RefusedCase{"invalid UTF-8", "<a>\xC3\x28</a>", "not well-formed"},
        RefusedCase{"control character", "<a>\x01</a>", "not well-formed"},
        RefusedCase{"zero byte", std::string("<a>x\0y</a>", 10), "zero byte"},
        RefusedCase{"duplicate attribute", "<a x=\"1\" x=\"2\"/>", "not well-formed"},
        RefusedCase{"escaped ampersand in an outer attribute", "<a k=\"fish &amp; chips\"/>", "attribute k"},
        RefusedCase{"escaped less-than in an outer attribute", "<a k=\"&lt;\"/>", "attribute k"},
        RefusedCase{"quote in an outer attribute", "<a k='say \"hi\"'/>", "attribute k"},
        RefusedCase{"escaped quote in an outer attribute", "<a k=\"&quot;\"/>", "attribute k"},
        RefusedCase{"escaped tab in an outer attribute", "<a k=\"&#9;\"/>", "attribute k"},
        RefusedCase{"escaped line feed in an outer attribute", "<a k=\"&#10;\"/>", "attribute k"},
        RefusedCase{"escaped carriage return in an outer attribute", "<a k=\"&#13;\"/>", "attribute k"},
        RefusedCase{"ampersand in an outer namespace", "<p:a xmlns:p=\"urn:a&amp;b\"/>", "prefix p"},
        RefusedCase{"ampersand in the outer default namespace", "<a xmlns=\"urn:a&amp;b\"/>", "default namespace"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) {
        // gtest accepts only letters, digits and underscores in a test name, so "zero byte"
        // becomes zero_byte. The names must still differ from each other after this, as gtest
        // rejects duplicates.
        std::string name = info.param.name;
        // The cast matters because isalnum is undefined for negative values other than EOF, which
        // a plain char can hold.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

class TextPayloadAccepts : public ::testing::TestWithParam<std::string> {};

TEST_P(TextPayloadAccepts, AnyXmlCharacterAndKeepsTheTextUnchanged)
{
    std::string error;
    boost::shared_ptr<TextPayload> payload = TextPayload::create(GetParam(), error);
    ASSERT_TRUE(payload) << error;
    EXPECT_EQ(GetParam(), payload->text());
}

// Text that looks like markup is ordinary content here, and empty text is valid, whereas the XML
// payload refuses an empty string.
INSTANTIATE_TEST_SUITE_P(Texts, TextPayloadAccepts,
                         ::testing::Values("", "plain", "<tag attr=\"x\">&amp;</tag>", "tab\tline\nreturn\r",
                                           "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                           "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF"));

class TextPayloadRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TextPayloadRefuses, TextThatXmlCannotCarryWithAReason)
{
    std::string error;
    EXPECT_FALSE(TextPayload::create(GetParam().text, error));
    EXPECT_NE(std::string::npos, error.find(GetParam().reasonPart)) << "reason: " << error;
}

// The byte positions count from zero and point to where the bad sequence starts, not to where the
// text ends: two plain letters before a cut-off sequence give "at byte 2". Characters that decode
// but are not allowed are named by their code point instead.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextPayloadRefuses,
    ::testing::Values(RefusedCase{"zero byte", std::string("a\0b", 3), "U+0000"},
                      RefusedCase{"bell", "ring\x07", "U+0007"},
                      RefusedCase{"escape", "\x1B[0m", "U+001B"},
                      RefusedCase{"non-character FFFE", "\xEF\xBF\xBE", "U+FFFE"},
                      RefusedCase{"lone continuation byte", "a\x80", "not valid UTF-8 (at byte 1)"},
                      RefusedCase{"truncated sequence", "ab\xE2\x82", "not valid UTF-8 (at byte 2)"},
                      RefusedCase{"overlong slash", "\xC0\xAF", "not valid UTF-8"},
                      RefusedCase{"surrogate", "\xED\xA0\x80", "not valid UTF-8"},
                      RefusedCase{"beyond U+10FFFF", "\xF4\x90\x80\x80", "not valid UTF-8"},
                      RefusedCase{"latin-1 byte", "caf\xE9", "not valid UTF-8"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

}  // namespace
