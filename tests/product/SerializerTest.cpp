/*
 * Checks that a payload survives the way through Serializer to text and back. Text payloads are
 * wrapped in an element with a namespace of its own, XML payloads travel as their own markup, and
 * the outer element decides which kind deserialize rebuilds. The helpers text and xml build the
 * inputs, and rebuiltText reduces a result to a string that can be compared. The tests share the
 * one instance that getInstance returns, and the last one uses it from two threads.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ombrix/Serializer.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

namespace {

// Fails the running test when the text is refused, but still returns the empty pointer, as EXPECT
// does not leave the function.
boost::shared_ptr<TextPayload> text(const std::string& value)
{
    std::string error;
    boost::shared_ptr<TextPayload> payload = TextPayload::create(value, error);
    EXPECT_TRUE(payload) << error;
    return payload;
}

boost::shared_ptr<XmlPayload> xml(const std::string& element)
{
    std::string error;
    boost::shared_ptr<XmlPayload> payload = XmlPayload::create(element, error);
    EXPECT_TRUE(payload) << error;
    return payload;
}

// The text of a rebuilt text payload, or a marker when it is something else.
std::string rebuiltText(const boost::shared_ptr<ISerializable>& payload)
{
    // The marker keeps a wrong kind or an empty pointer apart from a text payload that is really
    // empty; dynamic_cast on a null pointer gives null.
    const TextPayload* t = dynamic_cast<const TextPayload*>(payload.get());
    return t != nullptr ? t->text() : std::string("<not a text payload>");
}

// A payload that is neither text nor XML, to reach the serializer's answer for kinds it does not
// know.
class PayloadKindOnOtherType : public ISerializable {};

TEST(Serializer, IsOneProcessWideInstance)
{
    Serializer* first = Serializer::getInstance();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, Serializer::getInstance());
}

TEST(Serializer, GivesEmptyTextForNoPayloadAndForAnUnknownKind)
{
    Serializer* serializer = Serializer::getInstance();
    EXPECT_EQ("", serializer->serialize(boost::shared_ptr<ISerializable>()));
    EXPECT_EQ("", serializer->serialize(boost::shared_ptr<ISerializable>(new PayloadKindOnOtherType())));
}

TEST(Serializer, WritesAnXmlPayloadAsItsOwnMarkup)
{
    const std::string element = "<p:order xmlns:p=\"urn:example\" id=\"1\"><p:line/></p:order>";
    EXPECT_EQ(element, Serializer::getInstance()->serialize(xml(element)));
}

class TextRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(TextRoundTrip, SerializesToOneElementAndRebuildsTheSameText)
{
    Serializer* serializer = Serializer::getInstance();
    const std::string serialized = serializer->serialize(text(GetParam()));
    std::string error;
    // The output has to pass the XML payload's own check, so it can stand inside a larger document
    // without help from its surroundings.
    EXPECT_TRUE(XmlPayload::create(serialized, error)) << "not one element: " << serialized << ": " << error;
    EXPECT_EQ(GetParam(), rebuiltText(serializer->deserialize(serialized))) << serialized;
}

// These texts break a writer that escapes too little. An XML parser turns a raw carriage return
// into a line feed, so a text with one survives only if it is written as a character reference,
// and a text that holds a closing tag must not end the element early.
INSTANTIATE_TEST_SUITE_P(Texts, TextRoundTrip,
                         ::testing::Values("", "hello", "a < b && c > d", "</t:text><evil/>", "]]>",
                                           "line\r\nbreaks\rand\nmore", "\t leading and trailing \n",
                                           "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "&amp; stays literal",
                                           "\"quoted\" and 'single'"));

TEST(Serializer, RebuildsAnXmlPayloadFromAnyOtherElement)
{
    const std::string element = "<order xmlns=\"urn:example\"><line qty=\"2\"/></order>";
    boost::shared_ptr<ISerializable> rebuilt = Serializer::getInstance()->deserialize(element);
    const XmlPayload* payload = dynamic_cast<const XmlPayload*>(rebuilt.get());
    ASSERT_NE(nullptr, payload);
    EXPECT_EQ(element, payload->element());
}

struct EquivalentForm {
    std::string markup;
    std::string text;
};

class TextElementInEquivalentForm : public ::testing::TestWithParam<EquivalentForm> {};

// A SOAP stack that reads the element back may write it out again with other
// escaping, quoting or prefixes.
TEST_P(TextElementInEquivalentForm, RebuildsTheText)
{
    EXPECT_EQ(GetParam().text, rebuiltText(Serializer::getInstance()->deserialize(GetParam().markup)));
}

// The prefix is free and only the namespace and the local name count: t, x and no prefix at all
// give the same result. Character references and CDATA sections are resolved, so a reference to
// character 38 arrives as a plain ampersand.
INSTANTIATE_TEST_SUITE_P(
    Forms, TextElementInEquivalentForm,
    ::testing::Values(
        EquivalentForm{"<t:text xmlns:t='urn:ombrix:payload:text'>a &#38; b</t:text>", "a & b"},
        EquivalentForm{"<x:text xmlns:x=\"urn:ombrix:payload:text\">&#x3C;tag&#x3E;</x:text>", "<tag>"},
        EquivalentForm{"<text xmlns=\"urn:ombrix:payload:text\">default namespace</text>", "default namespace"},
        EquivalentForm{"<t:text xmlns:t=\"urn:ombrix:payload:text\"></t:text>", ""},
        EquivalentForm{"<t:text xmlns:t=\"urn:ombrix:payload:text\">&#xD;&#10;</t:text>", "\r\n"},
        EquivalentForm{"<t:text xmlns:t=\"urn:ombrix:payload:text\"><![CDATA[<raw> & ]]>x</t:text>", "<raw> & x"},
        EquivalentForm{"<t:text xmlns:t=\"urn:ombrix:payload:text\">&quot;&apos;&gt;</t:text>", "\"'>"}));

class NotRebuildable : public ::testing::TestWithParam<std::string> {};

TEST_P(NotRebuildable, GivesAnEmptyPointer)
{
    EXPECT_FALSE(Serializer::getInstance()->deserialize(GetParam()));
}

// Input that is almost right gives an empty pointer and not a partial payload. The text element
// with a child, an extra attribute or a comment is not rebuilt as an XML payload either, though it
// is one well-formed element.
INSTANTIATE_TEST_SUITE_P(
    Garbage, NotRebuildable,
    ::testing::Values("", "not xml", "<a>", "<a/><b/>", " <a/>", "<p:a/>", "<?xml version=\"1.0\"?><a/>",
                      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", std::string("<a>\0</a>", 8),
                      // The text element with anything but character data in it
                      // is not something serialize wrote.
                      "<t:text xmlns:t=\"urn:ombrix:payload:text\"><b/></t:text>",
                      "<t:text xmlns:t=\"urn:ombrix:payload:text\" extra=\"1\">x</t:text>",
                      "<t:text xmlns:t=\"urn:ombrix:payload:text\">x<!-- c --></t:text>"));

TEST(Serializer, ServesTwoThreadsAtOnce)
{
    Serializer* serializer = Serializer::getInstance();
    const int rounds = 500;
    // One slot for each thread, so the workers write without a lock; the slots are read only after
    // both joins.
    std::vector<std::string> failures(2);
    auto work = [&](int index) {
        for (int i = 0; i < rounds; ++i) {
            const std::string value = "thread " + std::to_string(index) + " round " + std::to_string(i) + " <&>";
            std::string error;
            boost::shared_ptr<TextPayload> original = TextPayload::create(value, error);
            if (!original || rebuiltText(serializer->deserialize(serializer->serialize(original))) != value) {
                failures[index] = "text round trip failed at " + value;
                return;
            }
            const std::string element = "<n:v xmlns:n=\"urn:n\" i=\"" + std::to_string(i) + "\"/>";
            boost::shared_ptr<ISerializable> rebuilt = serializer->deserialize(element);
            const XmlPayload* x = dynamic_cast<const XmlPayload*>(rebuilt.get());
            if (x == nullptr || x->element() != element) {
                failures[index] = "xml round trip failed at " + element;
                return;
            }
            // Mixes in refused input, so that a parse error in one thread would show up if it
            // disturbed the other's work.
            if (serializer->deserialize("<broken>")) {
                failures[index] = "garbage was rebuilt";
                return;
            }
        }
    };
    // std::thread copies the lambda, but its captures stay references to locals here, so both
    // threads must be joined before the function returns.
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    EXPECT_EQ("", failures[0]);
    EXPECT_EQ("", failures[1]);
}

}  // namespace
