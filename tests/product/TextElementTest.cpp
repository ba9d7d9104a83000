// The serializer reads the text element it writes in one pass of its own;
// these cases hold it to what a full XML parser (libxml2, as the oracle)
// reads from the same markup, around every edge of that pass.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ombrix/Serializer.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

#include "TextElementOracle.h"

namespace {

const std::string kStart = "<t:text xmlns:t=\"urn:ombrix:payload:text\">";
const std::string kEnd = "</t:text>";

struct Reading {
    bool rebuilt = false;   // a payload came back
    bool isText = false;
    std::string text;
};

// What a full parser makes of `markup` as a text element.
Reading oracle(const std::string& markup)
{
    Reading reading;
    reading.rebuilt = reading.isText = libxml2ReadsTextElement(markup, reading.text);
    return reading;
}

Reading serializerReading(const std::string& markup)
{
    Reading reading;
    boost::shared_ptr<ISerializable> payload = Serializer::getInstance()->deserialize(markup);
    reading.rebuilt = static_cast<bool>(payload);
    if (const TextPayload* text = dynamic_cast<const TextPayload*>(payload.get())) {
        reading.isText = true;
        reading.text = text->text();
    }
    return reading;
}

class TextElementAgreesWithTheParser : public ::testing::TestWithParam<std::string> {};

TEST_P(TextElementAgreesWithTheParser, OnWhetherItIsTextAndOnTheText)
{
    const std::string markup = kStart + GetParam() + kEnd;
    const Reading expected = oracle(markup);
    const Reading actual = serializerReading(markup);
    EXPECT_EQ(expected.isText, actual.isText) << markup;
    EXPECT_EQ(expected.text, actual.text) << markup;
    // Markup in the text element's namespace is never rebuilt as anything
    // but text.
    EXPECT_EQ(expected.rebuilt, actual.rebuilt) << markup;
}

INSTANTIATE_TEST_SUITE_P(
    Contents, TextElementAgreesWithTheParser,
    ::testing::Values(
        "", "plain ascii text of more than eight bytes", "x", "1234567", "12345678", "123456789",
        "&amp;&lt;&gt;&quot;&apos;&#13;", "a&amp;b", "tab\tand\nline feed", "&#13;\n",
        // What the quick pass leaves to the parser, which must then decide.
        "literal\rcarriage return", "a > b", "]]>", "x]]>y", "a < b", "<inner/>", "<![CDATA[cdata]]>",
        "<!-- comment -->", "<?pi x?>", "&#38;", "&#x26;", "&#65;&#x42;", "&#0;", "&#1;", "&#xFFFE;",
        "&unknown;", "&amp", "&", "&#13", "&#;",
        std::string("nul\0byte", 8), "\x01", "\x1f", "\x7f", "bell\x07",
        // UTF-8 of every length, and the forms that are not UTF-8 or not
        // XML characters.
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD",
        "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xED\xA0\x80", "\xED\xBF\xBF",
        "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\x80", "\xC3",
        "\xE2\x82", "\xF0\x9F\x98", "abcdefg\xC3\xA9hijklmno", "\xC2\x85\xE2\x80\xA8"));

class OtherTextElementForms : public ::testing::TestWithParam<std::string> {};

// Markup around the text that is not the form serialize writes.
TEST_P(OtherTextElementForms, AgreeWithTheParser)
{
    const Reading expected = oracle(GetParam());
    const Reading actual = serializerReading(GetParam());
    EXPECT_EQ(expected.isText, actual.isText) << GetParam();
    EXPECT_EQ(expected.text, actual.text) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OtherTextElementForms,
    ::testing::Values("<t:text xmlns:t=\"urn:ombrix:payload:text\"/>", "<t:text xmlns:t=\"urn:ombrix:payload:text\" />",
                      "<t:text xmlns:t=\"urn:ombrix:payload:text\">", "<t:text xmlns:t=\"urn:ombrix:payload:text\">x",
                      "<t:text xmlns:t=\"urn:ombrix:payload:text\">x</t:text> ",
                      "<t:text xmlns:t=\"urn:ombrix:payload:text\">x</t:text></t:text>",
                      "<t:text xmlns:t=\"urn:ombrix:payload:text\">a</t:text><t:text>b</t:text>",
                      "<t:text xmlns:t=\"urn:ombrix:payload:textx\">x</t:text>",
                      "<t:text xmlns:t='urn:ombrix:payload:text'>x</t:text>",
                      "<u:text xmlns:u=\"urn:ombrix:payload:text\">x</u:text>"));

TEST(TextElement, ALargeTextComesBackWhole)
{
    // Past the size the quick pass takes, the parser reads it.
    for (std::size_t size : {std::size_t(64 * 1024), std::size_t(5 * 1024 * 1024)}) {
        std::string text(size, 'x');
        text[size / 2] = '&';
        text[size / 3] = '\r';
        std::string error;
        boost::shared_ptr<TextPayload> payload = TextPayload::create(text, error);
        ASSERT_TRUE(payload) << error;
        const std::string markup = Serializer::getInstance()->serialize(payload);
        EXPECT_EQ(oracle(markup).text, text);
        const Reading actual = serializerReading(markup);
        EXPECT_TRUE(actual.isText);
        EXPECT_EQ(text, actual.text);
    }
}

// The quick pass skips runs of plain ASCII many bytes at a time; a byte
// that ends a run is found wherever it falls in such a block.
TEST(TextElement, EveryKindOfStopIsFoundAtEveryPositionOfALongRun)
{
    struct Stop {
        std::string bytes;
        bool isXmlText;   // TextPayload takes it as it stands
    };
    const std::vector<Stop> stops = {{"&amp;", true}, {"<", true}, {">", true},       {"\r", true},
                                     {"\t", true},    {"\n", true}, {"\x01", false}, {"\x7f", true},
                                     {"\xC3\xA9", true}, {"\xFF", false}, {"]]>", true}};
    for (const Stop& stop : stops) {
        for (std::size_t at = 0; at <= 40; ++at) {
            std::string text(40, 'a');
            text.insert(at, stop.bytes);
            const std::string markup = kStart + text + kEnd;
            const Reading expected = oracle(markup);
            const Reading actual = serializerReading(markup);
            EXPECT_EQ(expected.isText, actual.isText) << markup;
            EXPECT_EQ(expected.text, actual.text) << markup;

            std::string error;
            EXPECT_EQ(stop.isXmlText, static_cast<bool>(TextPayload::create(text, error)))
                << "at " << at << ": " << error;
        }
    }
}

// The escaping of one character at a time, as the oracle of the writer,
// which works on runs.
std::string escapedOneByOne(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c; break;
        }
    }
    return out;
}

TEST(TextElement, WriterEscapesEachSpecialCharacterAtAnyPositionInARun)
{
    const std::string specials = "&<>\r";
    for (char special : specials) {
        for (std::size_t length = 1; length <= 20; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                text[at] = special;
                if (at + 9 < length)
                    text[at + 9] = '\xC3', text[at + 10 < length ? at + 10 : at + 9] = '\xA9';
                std::string error;
                boost::shared_ptr<TextPayload> payload = TextPayload::create(text, error);
                if (!payload)
                    continue;   // a cut UTF-8 sequence at the end
                const std::string markup = Serializer::getInstance()->serialize(payload);
                ASSERT_EQ(kStart + escapedOneByOne(text) + kEnd, markup);
                ASSERT_EQ(text, serializerReading(markup).text);
            }
        }
    }
}

}  // namespace
