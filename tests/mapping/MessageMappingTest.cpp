/*
 * Drives toWireMessage and toLocalMessage, which convert between the host's LocalMessage and the
 * gSOAP structure ns3__LocalMessageType. Outgoing tests convert a message from hostMessage and
 * check the structure or the XML that written makes of it; incoming tests fill the structure by
 * hand or through readBack and check the resulting message; round trips join both. The fixture
 * keeps one soap context for writing and one for reading, so the memory of either can be released
 * by itself. The counting serializer is shared by the whole program, so tests compare its counters
 * with a value read just before the call.
 */
#include <atomic>
#include <climits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/Serializer.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

#include "UuidForm.h"

#include "mapping/MessageMapping.h"
#include "protocol/SoapContext.h"

// The mapping runs here against a serializer that counts its calls and, for
// one payload kind of the test's own, hands back text that the real payload
// kinds never produce.  Everything else goes to the product's serializer.
// The test program's definition of getInstance takes the place of the
// library's for the mapping code linked into it.

namespace {

// Serialised by the counting serializer as exactly its text.
class PresetTextPayload : public ISerializable {
public:
    explicit PresetTextPayload(std::string text) : m_text(std::move(text)) {}
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

class CountingSerializer : public Serializer {
public:
    std::string serialize(boost::shared_ptr<ISerializable> payload) override
    {
        // Counted before any work is done, so a call counts whatever comes of it.
        ++serializeCalls;
        // A null payload makes the cast give null as well, so it takes the ordinary path to the
        // base class.
        if (const PresetTextPayload* preset = dynamic_cast<const PresetTextPayload*>(payload.get()))
            return preset->text();
        return Serializer::serialize(payload);
    }

    boost::shared_ptr<ISerializable> deserialize(const std::string& text) override
    {
        ++deserializeCalls;
        return Serializer::deserialize(text);
    }

    // Nothing resets these counters. A test must read one before its call and expect a difference,
    // not an absolute number.
    std::atomic<int> serializeCalls{0};
    std::atomic<int> deserializeCalls{0};
};

CountingSerializer& countingSerializer()
{
    // Created on first use and never deleted, so the pointer that getInstance hands out stays
    // valid until the process ends, even while static objects are being destroyed.
    static CountingSerializer* const instance = new CountingSerializer();
    return *instance;
}

}  // namespace

// This has to stand outside the unnamed namespace, because a member of Serializer can only be
// defined in a namespace that encloses the class.
Serializer* Serializer::getInstance()
{
    return &countingSerializer();
}

namespace {

// A function that returns a value cannot use the ASSERT macros. A failed creation is therefore
// recorded with its error text, and the caller still receives the null payload.
boost::shared_ptr<ISerializable> textPayload(const std::string& text)
{
    std::string error;
    boost::shared_ptr<ISerializable> payload = TextPayload::create(text, error);
    EXPECT_TRUE(payload) << error;
    return payload;
}

boost::shared_ptr<ISerializable> xmlPayload(const std::string& element)
{
    std::string error;
    boost::shared_ptr<ISerializable> payload = XmlPayload::create(element, error);
    EXPECT_TRUE(payload) << error;
    return payload;
}

// Canonical XML (with comments) of one element: equal for two texts exactly
// when they are the same XML, however quoted or escaped.
std::string canonical(const std::string& element)
{
    // The parser's own messages are switched off because a failure shows up in the returned text
    // instead. That text includes the element, so a failed comparison displays what could not be
    // parsed.
    xmlDoc* doc = xmlReadMemory(element.data(), static_cast<int>(element.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return "<not well-formed: " + element + ">";
    xmlChar* out = nullptr;
    // The null node set selects the whole document and the 1 keeps comments. A negative size means
    // failure, so both size and out are checked before a string is built from them.
    const int size = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 1, &out);
    std::string result = size >= 0 && out != nullptr ? std::string(reinterpret_cast<char*>(out), size)
                                                     : "<not canonicalised: " + element + ">";
    xmlFree(out);
    xmlFreeDoc(doc);
    return result;
}

// A null payload or one of another kind gives a marker text, so the caller's comparison fails with
// something readable instead of dereferencing null.
std::string textOf(const boost::shared_ptr<ISerializable>& payload)
{
    const TextPayload* text = dynamic_cast<const TextPayload*>(payload.get());
    return text != nullptr ? text->text() : std::string("<not a text payload>");
}

// The delivery mode is a plain int so that cases can hold numbers such as 7 or INT_MIN;
// hostMessage casts it to the enumeration.
struct HostFields {
    std::string type;
    std::string topic;
    std::string replyTopic;
    std::string sessionId;
    int deliveryMode;
};

// setPayload is called only for a non-null payload, so leaving the argument out gives a message on
// which no payload was ever set.
boost::shared_ptr<LocalMessage> hostMessage(const HostFields& fields,
                                            boost::shared_ptr<ISerializable> payload = boost::shared_ptr<ISerializable>())
{
    CommonMessageProperties properties;
    properties.messageType = fields.type;
    properties.targetTopic = fields.topic;
    properties.replyTopic = fields.replyTopic;
    properties.sessionId.setValue(fields.sessionId);
    properties.deliveryMode = static_cast<CommonMessageProperties::DeliveryMode>(fields.deliveryMode);
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    if (payload)
        message->setPayload(payload);
    return message;
}

// The baseline for tests that do not care about particular field values. The initialisers follow
// the member order of HostFields: type, topic, reply topic, session, delivery mode.
const HostFields kOrdinary{"order.created", "orders", "orders.replies", "session-17", 1};

class MessageMapping : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use both contexts
    // without checking them.
    void SetUp() override
    {
        m_soap = relaygate::newDispatcherContext();
        m_reader = relaygate::newDispatcherContext();
        ASSERT_NE(nullptr, m_soap);
        ASSERT_NE(nullptr, m_reader);
    }

    void TearDown() override
    {
        relaygate::freeDispatcherContext(m_soap);
        relaygate::freeDispatcherContext(m_reader);
    }

    // The wire message as the generated writer puts it on the wire.
    std::string written(const ns3__LocalMessageType& wire)
    {
        std::ostringstream out;
        // The stream is local to this call. The context's pointer to it is cleared before
        // returning, since it would otherwise dangle until the next write.
        m_soap->os = &out;
        const int status = soap_write_ns3__LocalMessageType(m_soap, &wire);
        m_soap->os = nullptr;
        EXPECT_EQ(SOAP_OK, status);
        return out.str();
    }

    // Reads a wire message with the generated reader, into the reader's
    // per-call memory.
    int readBack(const std::string& xml, ns3__LocalMessageType& wire)
    {
        std::istringstream in(xml);
        // As in written, the pointer to the local stream must not outlive the call. The status
        // goes back to the caller, which can then stop its test with an ASSERT on a bad read.
        m_reader->is = &in;
        const int status = soap_read_ns3__LocalMessageType(m_reader, &wire);
        m_reader->is = nullptr;
        return status;
    }

    struct soap* m_soap = nullptr;
    struct soap* m_reader = nullptr;
};

// ---- outgoing -------------------------------------------------------------

struct OutgoingCase {
    const char* name;
    HostFields fields;
    std::string token;
};

// GoogleTest uses this to print the parameter of a failing test; the short name replaces a dump of
// the structure's bytes.
std::ostream& operator<<(std::ostream& out, const OutgoingCase& c)
{
    return out << c.name;
}

class OutgoingFields : public MessageMapping, public ::testing::WithParamInterface<OutgoingCase> {};

TEST_P(OutgoingFields, AreCopiedUnchangedWithPriorityZeroAndBothOptionalsPresent)
{
    const OutgoingCase& c = GetParam();
    // Kept in a variable because the message identifier is made with the message and is compared
    // with the wire's at the end.
    boost::shared_ptr<LocalMessage> message = hostMessage(c.fields);
    boost::shared_ptr<ns3__LocalMessageType> wire = toWireMessage(message, c.token, m_soap);
    ASSERT_TRUE(wire);
    EXPECT_EQ(c.token, wire->Token);
    EXPECT_EQ(c.fields.topic, wire->Topic);
    EXPECT_EQ(c.fields.replyTopic, wire->ReplyTopic);
    EXPECT_EQ(c.fields.type, wire->Type);
    EXPECT_EQ(0, wire->Priority);
    // The optional fields are pointers, and null would mean absent. In the case with empty texts
    // the session must still be there, as a pointer to an empty string.
    ASSERT_NE(nullptr, wire->DeliveryMode);
    EXPECT_EQ(c.fields.deliveryMode, *wire->DeliveryMode);
    ASSERT_NE(nullptr, wire->SessionId);
    EXPECT_EQ(c.fields.sessionId, *wire->SessionId);
    EXPECT_EQ(message->getMessageId().getValue(), wire->MessageId);
    EXPECT_EQ(nullptr, wire->Payload);
}

// The delivery modes 7, -1, INT_MAX and INT_MIN show that the number passes through as it is, with
// no range check or clamping on the way.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingFields,
    ::testing::Values(
        OutgoingCase{"ordinary", kOrdinary, "token-1"},
        OutgoingCase{"empty texts", HostFields{"", "t", "", "", 0}, ""},
        OutgoingCase{"markup and non-ASCII bytes",
                     HostFields{"a<b>&\"c\"", "Bestellungen/\xC3\xBC", " spaced ", "\xE2\x82\xAC", 1}, "t<&>"},
        OutgoingCase{"unnamed delivery mode", HostFields{"x", "y", "z", "s", 7}, "t"},
        OutgoingCase{"negative delivery mode", HostFields{"x", "y", "z", "s", -1}, "t"},
        OutgoingCase{"largest delivery mode", HostFields{"x", "y", "z", "s", INT_MAX}, "t"},
        OutgoingCase{"smallest delivery mode", HostFields{"x", "y", "z", "s", INT_MIN}, "t"}),
    [](const ::testing::TestParamInfo<OutgoingCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so "empty texts"
        // becomes "empty_texts". Case names must still differ after this replacement. The cast is
        // needed because isalnum is undefined for negative char values, which non-ASCII bytes can
        // be.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(MessageMapping, AsksTheSerializerEvenWithoutAPayloadAndSendsNone)
{
    // The null payload is still handed to serialize, so the count rises by exactly one. The wire
    // message then has no Payload pointer, and the writer leaves the element out altogether.
    const int before = countingSerializer().serializeCalls;
    boost::shared_ptr<ns3__LocalMessageType> wire = toWireMessage(hostMessage(kOrdinary), "t", m_soap);
    EXPECT_EQ(before + 1, countingSerializer().serializeCalls);
    EXPECT_EQ(nullptr, wire->Payload);
    EXPECT_EQ(std::string::npos, written(*wire).find("Payload"));
}

TEST_F(MessageMapping, SendsNoPayloadWhenTheSerializerGivesEmptyText)
{
    // The payload object exists here, but its text is empty. The decision therefore rests on the
    // serializer's text and not on whether the message has a payload.
    boost::shared_ptr<LocalMessage> message =
        hostMessage(kOrdinary, boost::shared_ptr<ISerializable>(new PresetTextPayload("")));
    boost::shared_ptr<ns3__LocalMessageType> wire = toWireMessage(message, "t", m_soap);
    EXPECT_EQ(nullptr, wire->Payload);
}

class OutgoingPayload : public MessageMapping, public ::testing::WithParamInterface<std::string> {};

TEST_P(OutgoingPayload, CarriesTheSerializerTextVerbatim)
{
    boost::shared_ptr<ISerializable> payload = xmlPayload(GetParam());
    boost::shared_ptr<ns3__LocalMessageType> wire = toWireMessage(hostMessage(kOrdinary, payload), "t", m_soap);
    ASSERT_NE(nullptr, wire->Payload);
    ASSERT_NE(nullptr, wire->Payload->__any);
    EXPECT_EQ(GetParam(), std::string(wire->Payload->__any));
    // The writer must put the text out as raw markup. If it were escaped like an ordinary string,
    // "<a/>" would arrive as "&lt;a/&gt;" and this search would find nothing.
    EXPECT_NE(std::string::npos, written(*wire).find("<ns3:Payload>" + GetParam() + "</ns3:Payload>"));
}

// Single-quoted attributes, a CDATA section and a comment are details that parsing and rewriting
// could change, so they show that the text is passed on byte for byte.
INSTANTIATE_TEST_SUITE_P(Elements, OutgoingPayload,
                         ::testing::Values("<a/>", "<p:order xmlns:p=\"urn:p\" id='1'>fish &amp; chips</p:order>",
                                           "<x xmlns=\"urn:x\"><![CDATA[<raw>]]><!-- note --></x>"));

TEST_F(MessageMapping, SendsPayloadTextOnlyUpToItsFirstZeroByte)
{
    // The length is given because a string built from the literal alone would stop at the zero
    // byte. It counts 11 bytes for the first element, 1 for the zero and 14 for the second
    // element.
    const std::string text("<a>kept</a>\0<b>dropped</b>", 26);
    boost::shared_ptr<LocalMessage> message =
        hostMessage(kOrdinary, boost::shared_ptr<ISerializable>(new PresetTextPayload(text)));
    boost::shared_ptr<ns3__LocalMessageType> wire = toWireMessage(message, "t", m_soap);
    ASSERT_NE(nullptr, wire->Payload);
    ASSERT_NE(nullptr, wire->Payload->__any);
    // __any is read as a C string, so whatever follows the zero byte cannot be reached through it.
    EXPECT_EQ("<a>kept</a>", std::string(wire->Payload->__any));
    const std::string xml = written(*wire);
    EXPECT_NE(std::string::npos, xml.find("<ns3:Payload><a>kept</a></ns3:Payload>")) << xml;
    EXPECT_EQ(std::string::npos, xml.find("dropped"));
}

TEST_F(MessageMapping, WritesEveryElementInContractOrderAndKeepsAnEmptyReplyTopic)
{
    // Reply topic and session are both emptied, to show that an empty text is written as an empty
    // element and not left out.
    HostFields fields = kOrdinary;
    fields.replyTopic = "";
    fields.sessionId = "";
    boost::shared_ptr<LocalMessage> message = hostMessage(fields, textPayload("body"));
    const std::string xml = written(*toWireMessage(message, "tok", m_soap));

    // The array is in the order the elements must have in the XML. Identifier and payload text
    // differ from one message to the next or depend on the serializer, so they are taken from the
    // message itself.
    const std::string expected[] = {
        "<ns3:Token>tok</ns3:Token>",
        "<ns3:Topic>orders</ns3:Topic>",
        "<ns3:ReplyTopic/>",
        "<ns3:Type>order.created</ns3:Type>",
        "<ns3:Priority>0</ns3:Priority>",
        "<ns3:DeliveryMode>1</ns3:DeliveryMode>",
        "<ns3:SessionId/>",
        "<ns3:MessageId>" + message->getMessageId().getValue() + "</ns3:MessageId>",
        "<ns3:Payload>" + Serializer::getInstance()->serialize(message->getPayload()) + "</ns3:Payload>",
    };
    // Each search starts at the beginning of the XML, so an element that comes too early is found
    // at a smaller position than its predecessor and fails the comparison. Zero works as the first
    // bound because the outer start tag precedes every field.
    std::string::size_type previous = 0;
    for (const std::string& element : expected) {
        const std::string::size_type at = xml.find(element);
        ASSERT_NE(std::string::npos, at) << element << " missing from\n" << xml;
        EXPECT_GT(at, previous) << element << " out of order in\n" << xml;
        previous = at;
    }
}

TEST_F(MessageMapping, KeepsTheWireMessageValidUntilTheCallMemoryIsReleased)
{
    boost::shared_ptr<ns3__LocalMessageType> wire =
        toWireMessage(hostMessage(kOrdinary, textPayload("x")), "t", m_soap);
    // The host message is gone; the wire message holds copies.
    const std::string xml = written(*wire);
    EXPECT_NE(std::string::npos, xml.find("<ns3:SessionId>session-17</ns3:SessionId>"));
    // From here on only the string members held directly in the structure are read. DeliveryMode,
    // SessionId and Payload are pointers, and the test leaves them alone after the release.
    relaygate::releaseCallMemory(m_soap);
    // What the shared pointer itself owns outlives the release.
    EXPECT_EQ("orders", wire->Topic);
    EXPECT_EQ("t", wire->Token);
}

// ---- incoming -------------------------------------------------------------

struct IncomingCase {
    // The two flags decide whether a field is present at all. Absent fields still carry a telling
    // value, such as 5 or "ignored", so a conversion that picked it up would not match the
    // expected default.
    const char* name;
    bool withDeliveryMode;
    int deliveryMode;
    bool withSessionId;
    std::string sessionId;
    int expectedDeliveryMode;
    std::string expectedSessionId;
};

std::ostream& operator<<(std::ostream& out, const IncomingCase& c)
{
    return out << c.name;
}

class IncomingFields : public MessageMapping, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingFields, AreCopiedWithDefaultsForAbsentOptionals)
{
    const IncomingCase& c = GetParam();
    ns3__LocalMessageType wire;
    wire.Token = "their-token";
    wire.Topic = "orders";
    wire.ReplyTopic = "orders.replies";
    wire.Type = "order.created";
    wire.Priority = 9;
    wire.MessageId = "wire-message-id";
    // The wire structure only points at its optional values, so these copies must live until
    // toLocalMessage has returned.
    int deliveryMode = c.deliveryMode;
    std::string sessionId = c.sessionId;
    wire.DeliveryMode = c.withDeliveryMode ? &deliveryMode : nullptr;
    wire.SessionId = c.withSessionId ? &sessionId : nullptr;

    boost::shared_ptr<LocalMessage> message = toLocalMessage(wire);
    ASSERT_TRUE(message);
    EXPECT_EQ("orders", message->getTargetTopic());
    EXPECT_EQ("orders.replies", message->getReplyTopic());
    EXPECT_EQ("order.created", message->getMessageType());
    EXPECT_EQ(c.expectedDeliveryMode, static_cast<int>(message->getDeliveryMode()));
    EXPECT_EQ(c.expectedSessionId, message->getSessionId().getValue());
    // The identifier is the new message's own, never the wire's.
    EXPECT_NE("wire-message-id", message->getMessageId().getValue());
    EXPECT_TRUE(relaygate::testing::isCanonicalVersion4(message->getMessageId().getValue()));
    EXPECT_FALSE(message->getPayload());
}

// An absent delivery mode becomes 0 and an absent session becomes empty, each independently of the
// other: with the session absent, the delivery mode -4 still comes through.
INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingFields,
    ::testing::Values(IncomingCase{"both present", true, 1, true, "s-1", 1, "s-1"},
                      IncomingCase{"delivery mode absent", false, 5, true, "s-2", 0, "s-2"},
                      IncomingCase{"session absent", true, -4, false, "ignored", -4, ""},
                      IncomingCase{"both absent", false, 5, false, "ignored", 0, ""},
                      IncomingCase{"empty session present", true, INT_MIN, true, "", INT_MIN, ""}),
    [](const ::testing::TestParamInfo<IncomingCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(MessageMapping, GivesNoPayloadAndAsksNoSerializerForAnAbsentOrEmptyPayload)
{
    // The first check leaves Payload as constructed, the second attaches a payload whose __any is
    // null. One counter reading taken beforehand covers both calls.
    ns3__LocalMessageType wire;
    _ns3__LocalMessageType_Payload empty;
    empty.__any = nullptr;

    const int before = countingSerializer().deserializeCalls;
    EXPECT_FALSE(toLocalMessage(wire)->getPayload());
    wire.Payload = &empty;
    EXPECT_FALSE(toLocalMessage(wire)->getPayload());
    EXPECT_EQ(before, countingSerializer().deserializeCalls);
}

TEST_F(MessageMapping, GivesNoPayloadWhenTheSerializerCannotRebuildIt)
{
    ns3__LocalMessageType wire;
    _ns3__LocalMessageType_Payload payload;
    char garbage[] = "<unclosed>";
    payload.__any = garbage;
    wire.Payload = &payload;

    // Unlike an empty payload, this text does reach the serializer once. When it cannot be
    // rebuilt, the message itself is still returned, only without a payload.
    const int before = countingSerializer().deserializeCalls;
    EXPECT_FALSE(toLocalMessage(wire)->getPayload());
    EXPECT_EQ(before + 1, countingSerializer().deserializeCalls);
}

class EmptyPayloadElement : public MessageMapping, public ::testing::WithParamInterface<std::string> {};

TEST_P(EmptyPayloadElement, IsReadAsNoPayloadWithoutAskingTheSerializer)
{
    // The message is written without a payload, and the form under test is then inserted just
    // before the closing tag, which is the payload's place as the last element. Should that tag be
    // missing, insert throws out_of_range.
    const std::string xml = written(*toWireMessage(hostMessage(kOrdinary), "t", m_soap));
    std::string withEmptyPayload = xml;
    withEmptyPayload.insert(withEmptyPayload.find("</ns3:LocalMessageType>"), GetParam());
    ns3__LocalMessageType wire;
    ASSERT_EQ(SOAP_OK, readBack(withEmptyPayload, wire)) << withEmptyPayload;
    // The reader makes a Payload object even for an empty element, so a null check on the pointer
    // alone would not recognise these forms.
    ASSERT_NE(nullptr, wire.Payload);

    const int before = countingSerializer().deserializeCalls;
    EXPECT_FALSE(toLocalMessage(wire)->getPayload());
    EXPECT_EQ(before, countingSerializer().deserializeCalls);
}

// The last form holds only a line end, a tab and spaces. Whitespace by itself counts as no payload
// too.
INSTANTIATE_TEST_SUITE_P(Forms, EmptyPayloadElement,
                         ::testing::Values("<ns3:Payload></ns3:Payload>", "<ns3:Payload/>",
                                           "<ns3:Payload>\n\t  </ns3:Payload>"));

TEST_F(MessageMapping, BuildsAMessageThatOutlivesTheContextMemory)
{
    // The wire message is read into the reader's memory, converted, and that memory released
    // before the first check. A LocalMessage still pointing at the wire's session or payload text
    // would then be reading freed memory.
    const std::string xml = written(*toWireMessage(hostMessage(kOrdinary, textPayload("kept")), "t", m_soap));
    ns3__LocalMessageType wire;
    ASSERT_EQ(SOAP_OK, readBack(xml, wire));
    boost::shared_ptr<LocalMessage> message = toLocalMessage(wire);
    relaygate::releaseCallMemory(m_reader);

    EXPECT_EQ("session-17", message->getSessionId().getValue());
    EXPECT_EQ(1, static_cast<int>(message->getDeliveryMode()));
    EXPECT_EQ("kept", textOf(message->getPayload()));
}

// ---- both ways ------------------------------------------------------------

struct RoundTripCase {
    // A function and not a finished payload, so that the payload is created inside the running
    // test and a failed creation is reported there. Lambdas without captures convert to this
    // pointer type.
    const char* name;
    HostFields fields;
    boost::shared_ptr<ISerializable> (*payload)();
};

std::ostream& operator<<(std::ostream& out, const RoundTripCase& c)
{
    return out << c.name;
}

class RoundTrip : public MessageMapping, public ::testing::WithParamInterface<RoundTripCase> {};

// Through the generated writer and reader, as the message travels when the
// service hands it back.
TEST_P(RoundTrip, KeepsEveryHostFieldButTheMessageId)
{
    const RoundTripCase& c = GetParam();
    boost::shared_ptr<ISerializable> payload = c.payload();
    boost::shared_ptr<LocalMessage> original = hostMessage(c.fields, payload);
    // Once the XML is written, the writer's call memory is released, so everything compared below
    // has travelled through the text alone.
    const std::string xml = written(*toWireMessage(original, "token", m_soap));
    relaygate::releaseCallMemory(m_soap);

    ns3__LocalMessageType wire;
    ASSERT_EQ(SOAP_OK, readBack(xml, wire)) << xml;
    boost::shared_ptr<LocalMessage> back = toLocalMessage(wire);

    EXPECT_EQ(original->getTargetTopic(), back->getTargetTopic());
    EXPECT_EQ(original->getReplyTopic(), back->getReplyTopic());
    EXPECT_EQ(original->getMessageType(), back->getMessageType());
    EXPECT_EQ(original->getSessionId().getValue(), back->getSessionId().getValue());
    EXPECT_EQ(original->getDeliveryMode(), back->getDeliveryMode());
    // The identifier is the one field meant to differ, because toLocalMessage gives the message it
    // builds a new one.
    EXPECT_NE(original->getMessageId().getValue(), back->getMessageId().getValue());

    if (!payload) {
        EXPECT_FALSE(back->getPayload());
    } else if (const TextPayload* text = dynamic_cast<const TextPayload*>(payload.get())) {
        // Text must come back exactly, line ends included.
        EXPECT_EQ(text->text(), textOf(back->getPayload())) << xml;
    } else {
        // For elements only the meaning has to survive. Quotes and escapes may change on the way,
        // so x='1' and x="1" count as equal once both are canonical. The null checks come first
        // because a payload of another kind would make the casts give null.
        const XmlPayload* sent = dynamic_cast<const XmlPayload*>(payload.get());
        const XmlPayload* received = dynamic_cast<const XmlPayload*>(back->getPayload().get());
        ASSERT_NE(nullptr, sent);
        ASSERT_NE(nullptr, received) << xml;
        EXPECT_EQ(canonical(sent->element()), canonical(received->element())) << received->element();
    }
}

// An XML parser turns an unescaped carriage return into a line feed, so the text with "\r\n" and a
// lone "\r" survives only if those are escaped on the way. In the non-ASCII text the letter e is
// written as \x65, because a plain e after \x9F would be taken as a further hexadecimal digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    ::testing::Values(
        RoundTripCase{"no payload", kOrdinary, [] { return boost::shared_ptr<ISerializable>(); }},
        RoundTripCase{"text with markup and line ends", kOrdinary,
                      [] { return textPayload("a < b && c > d\r\nsecond\rthird\n"); }},
        RoundTripCase{"non-ASCII text", HostFields{"\xC3\xA9v\xC3\xA9nement", "th\xC3\xA8me", "r\xC3\xA9ponse",
                                                   "\xF0\x9F\x98\x80", 0},
                      [] { return textPayload("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x98\x80"); }},
        RoundTripCase{"empty text", kOrdinary, [] { return textPayload(""); }},
        RoundTripCase{"element with its own namespaces", HostFields{"t", "o", "", "", -2},
                      [] {
                          // The inner element declares a second namespace of its own, so
                          // declarations below the outer element must survive too.
                          return xmlPayload("<p:order xmlns:p=\"urn:p\" id=\"7\"><p:line qty=\"2\">fish &amp; "
                                            "chips</p:line><q:note xmlns:q=\"urn:q\"/></p:order>");
                      }},
        RoundTripCase{"element with quotes, references, CDATA, comment and instruction", kOrdinary,
                      [] {
                          // The &#9; in the attribute is a tab. Written raw, it would be read back
                          // as a space, so it has to be escaped again when the element is written.
                          return xmlPayload("<a x='1' y=\"it's &gt;\">&#65;&#x42;&gt;&lt;&amp;<![CDATA[<c>]]>"
                                            "<!-- note --><?pi d?>\n<b k='&quot;&amp;&lt;&#9;' "
                                            "xml:lang='en'>\xC3\xBC</b></a>");
                      }},
        RoundTripCase{"default namespace on the outer element", kOrdinary,
                      [] { return xmlPayload("<a xmlns=\"urn:x\" k=\"v\"><b/></a>"); }},
        RoundTripCase{"prefixes the contract itself uses", kOrdinary,
                      [] {
                          // The surrounding XML binds ns3 to the contract's namespace, while this
                          // element binds the same prefix to another. The inner declaration has to
                          // win when the payload is read back.
                          return xmlPayload("<ns3:a xmlns:ns3=\"urn:other\"><SOAP-ENV:b "
                                            "xmlns:SOAP-ENV=\"urn:more\"/></ns3:a>");
                      }},
        RoundTripCase{"namespaced attribute on the outer element", kOrdinary,
                      [] { return xmlPayload("<a xmlns:u=\"urn:u\" u:k=\"1\"><u:b/></a>"); }}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

}  // namespace
