// relaygated's codec for the frequent operations against gSOAP's generated
// reading and writing: every case goes through both and must come out the
// same (fields, outcome, answer bytes), and the forms that clients send
// must be the codec's own, not gSOAP's.

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecDifferential.h"
#include "ContractNamespaces.h"
#include "RoutedMessage.h"
#include "codec/AnswerWriter.h"

namespace {

using relaygate::fuzz::CodecDifferential;

// Builds complete HTTP requests as text and runs each through a CodecDifferential, which returns
// an empty string when both readers agree and tells whether the codec took the request itself.
// Small helpers put together the head, the envelope and the fields, and a table pairs each request
// with the reader expected to handle it. A second test feeds the files of a corpus folder through
// the same comparison, without an expected reader. The last test skips the comparison and holds
// two written answers against literal bytes, so a change that altered both sides alike would still
// be noticed there.
const std::string kServiceNs = RELAYGATE_SERVICE_NAMESPACE;
const std::string kTypesNs = RELAYGATE_TYPES_NAMESPACE;
const std::string kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kSoap12 = "http://www.w3.org/2003/05/soap-envelope";

// Puts a head around the body. The text in fields goes in as it stands between Content-Length and
// SOAPAction, so it must bring its own line ends; an empty string leaves the Connection field out.
std::string http(const std::string& body, const std::string& fields = "Connection: keep-alive\r\n",
                 const std::string& requestLine = "POST /Relaygate HTTP/1.1")
{
    // Content-Length is counted from the body given here, in which "@TOKEN@" is still a
    // placeholder. The SOAPAction names SendMessage whatever operation the body holds.
    return requestLine + "\r\nHost: 127.0.0.1:16996\r\nUser-Agent: gSOAP/2.8\r\n"
                         "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + fields + "SOAPAction: \"" + kServiceNs + "/SendMessage\"\r\n\r\n" +
           body;
}

// The envelope as the library writes it.
std::string libraryBody(const std::string& operation, const std::string& request)
{
    // The request text is set between two indented lines, so it should consist of whole lines as
    // field() makes them. White space and line ends here are part of what the codec must accept.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + kSoap11 + "\" xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:ns3=\"" + kTypesNs + "\" xmlns:ns1=\"" + kServiceNs + "\">\n\t<SOAP-ENV:Body>\n\t\t<ns1:" +
           operation + ">\n\t\t\t<ns1:Request>\n" + request + "\t\t\t</ns1:Request>\n\t\t</ns1:" + operation +
           ">\n\t</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\r\n";
}

// The value is not escaped, so a caller writes the entities itself. That is also how cases get
// CDATA, numeric references or invalid UTF-8 into a field.
std::string field(const std::string& name, const std::string& value)
{
    return "\t\t\t\t<ns3:" + name + ">" + value + "</ns3:" + name + ">\n";
}

// A full message with the optional fields too. Passing an empty payload still writes a Payload
// element, just with nothing in it.
std::string message(const std::string& payload = "<p:Forecast xmlns:p=\"urn:payload\">rain &amp; wind</p:Forecast>",
                    const std::string& topic = "weather")
{
    // "@TOKEN@" is a placeholder that withToken() is given to fill in before the request is
    // checked. PriorityWithSign searches for ">4<", so that text should stay unique to the
    // Priority element.
    return field("Token", "@TOKEN@") + field("Topic", topic) + field("ReplyTopic", "weather.reply") +
           field("Type", "forecast") + field("Priority", "4") + field("DeliveryMode", "2") +
           field("SessionId", "session-7") + field("MessageId", "message-9") + field("Payload", payload);
}

// The payload is placed in the message as raw XML, so broken markup reaches the readers unchanged.
std::string send(const std::string& payload) { return http(libraryBody("SendMessage", message(payload))); }

// An envelope of other prefixes, the types as the default namespace.
std::string foreignBody(const std::string& envelopeNs, const std::string& operation, const std::string& children,
                        const std::string& header = "")
{
    // The types namespace is declared as the default on Request, so children are written without a
    // prefix. The header text, if there is one, goes before Body.
    return "<e:Envelope xmlns:e=\"" + envelopeNs + "\">" + header + "<e:Body><s:" + operation + " xmlns:s=\"" +
           kServiceNs + "\"><s:Request xmlns=\"" + kTypesNs + "\">" + children + "</s:Request></s:" + operation +
           "></e:Body></e:Envelope>";
}

// Which of the two is expected to handle a request: Codec when the codec reads it itself, Gsoap
// when it must decline and leave it.
enum class Path { Codec, Gsoap };

struct Case {
    // Becomes part of the test's name, so it must be unique and made of letters and digits only.
    const char* name;
    // The whole request as bytes, head included, possibly with the "@TOKEN@" placeholder.
    std::string request;
    Path path;
};

// Without this a failure would print the raw struct, and one request alone holds more than 60000
// bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// Leaves out DeliveryMode, SessionId and Payload, which the codec is expected to do without.
// MessageId cannot be dropped like that: the MissingMessageId case goes to gSOAP.
const std::string kShortMessage =
    "<Token>@TOKEN@</Token><Topic>t</Topic><ReplyTopic/><Type>x</Type><Priority>1</Priority><MessageId>m</MessageId>";

// The first group is what the codec must take itself, the second what it must leave alone. An
// entry in either group also has to come out the same through both readers. A form that the codec
// newly learns to read has to change its Path here, or the test fails although the answers agree.
// Being taken does not mean being accepted: unknown tokens, an empty topic and the refused payload
// are the codec's own as well.
std::vector<Case> cases()
{
    // The line between the groups is narrow. Priorities -12 and 007 are the codec's but +4 is not;
    // &lt; is but &#65; is not; children may come in another order but not twice.
    // PayloadWithoutContent cuts message() from "<ns3:Payload>" to its end and puts an empty
    // element there. PriorityWithSign calls message() twice with equal arguments, so the position
    // found in one copy fits the other. Soap12WithoutAction writes its own head, and its two
    // foreignBody() calls must stay equal for the length to be right.
    return {
        {"LibrarySendMessage", send("<p:Forecast xmlns:p=\"urn:payload\">rain &amp; wind</p:Forecast>"), Path::Codec},
        {"LibraryGetMessage", http(libraryBody("GetMessage", field("Token", "@TOKEN@"))), Path::Codec},
        {"LibrarySubscribeTopic", http(libraryBody("SubscribeTopic", field("Token", "@TOKEN@") + field("Topic", "fuzz"))),
         Path::Codec},
        {"LibraryUnsubscribeTopic",
         http(libraryBody("UnsubscribeTopic", field("Token", "@TOKEN@") + field("Topic", "elsewhere"))), Path::Codec},
        {"UnknownTokenIsTheSameFault", http(libraryBody("GetMessage", field("Token", "no-such-token"))), Path::Codec},
        {"UnknownTokenOnSend",
         http(libraryBody("SendMessage", field("Token", "nope") + field("Topic", "t") + field("ReplyTopic", "") +
                                             field("Type", "") + field("Priority", "0") + field("MessageId", "m"))),
         Path::Codec},
        {"EmptyTopicGetsItsCode", http(libraryBody("SubscribeTopic", field("Token", "@TOKEN@") + field("Topic", ""))),
         Path::Codec},
        {"ConnectionClose", http(libraryBody("GetMessage", field("Token", "@TOKEN@")), "Connection: close\r\n"),
         Path::Codec},
        {"NoConnectionField", http(libraryBody("GetMessage", field("Token", "@TOKEN@")), ""), Path::Codec},
        {"OtherPrefixesAndDefaultNamespace", http(foreignBody(kSoap11, "SendMessage", kShortMessage)), Path::Codec},
        {"Soap12Envelope", http(foreignBody(kSoap12, "SendMessage", kShortMessage)), Path::Codec},
        {"Soap12Poll", http(foreignBody(kSoap12, "GetMessage", "<Token>@TOKEN@</Token>")), Path::Codec},
        {"Soap12Fault", http(foreignBody(kSoap12, "GetMessage", "<Token>gone</Token>")), Path::Codec},
        {"ChildrenInAnotherOrder",
         http(foreignBody(kSoap11, "SendMessage",
                          "<MessageId>m</MessageId><Priority>-12</Priority><Type>x</Type><Payload><a/></Payload>"
                          "<ReplyTopic>r</ReplyTopic><SessionId>s</SessionId><Topic>t</Topic><Token>@TOKEN@</Token>")),
         Path::Codec},
        {"EntitiesAndUtf8InText",
         http(libraryBody("SendMessage", field("Token", "@TOKEN@") + field("Topic", "a&lt;b&gt;c&amp;d&quot;e&apos;f") +
                                             field("ReplyTopic", "caf\xc3\xa9") + field("Type", "") +
                                             field("Priority", "007") + field("MessageId", "m\xe2\x82\xac"))),
         Path::Codec},
        {"EmptyPayloadElement", send(""), Path::Codec},
        {"PayloadWithoutContent", http(libraryBody("SendMessage", message().replace(message().find("<ns3:Payload>"),
                                                                                    std::string::npos, "\t\t\t\t<ns3:Payload/>\n"))),
         Path::Codec},
        {"PayloadWithAttributesAndNesting",
         send("<p:A xmlns:p=\"urn:p\" b=\"1\" c=\"two words\"><p:B x='1'/>text &lt; &quot;&apos; more<C>\n</C></p:A>"),
         Path::Codec},
        {"PayloadUsingAnEnvelopePrefix", send("<ns3:Inner>1</ns3:Inner>"), Path::Codec},
        {"Utf8InPayload", send("<A b=\"\xc3\xa9\">caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80</A>"), Path::Codec},
        {"LargePayload", send("<big>" + std::string(60000, 'x') + "</big>"), Path::Codec},
        {"PayloadWithQuoteReferenceIsRefusedAlike", send("<A b=\"x\"><B c=\"&quot;\"/></A>"), Path::Codec},

        {"HeaderIsLeftToGsoap", http(foreignBody(kSoap11, "GetMessage", "<Token>@TOKEN@</Token>", "<e:Header/>")),
         Path::Gsoap},
        {"NilAttribute",
         http(foreignBody(kSoap11, "GetMessage",
                          "<Token xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:nil=\"true\"/>")),
         Path::Gsoap},
        {"CdataInText", http(libraryBody("SubscribeTopic", field("Token", "@TOKEN@") + field("Topic", "<![CDATA[x]]>"))),
         Path::Gsoap},
        {"NumericReference", http(libraryBody("SubscribeTopic", field("Token", "@TOKEN@") + field("Topic", "&#65;"))),
         Path::Gsoap},
        {"MissingMessageId",
         http(foreignBody(kSoap11, "SendMessage",
                          "<Token>@TOKEN@</Token><Topic>t</Topic><ReplyTopic/><Type/><Priority>1</Priority>")),
         Path::Gsoap},
        {"RepeatedTopic", http(foreignBody(kSoap11, "SendMessage", kShortMessage + "<Topic>u</Topic>")), Path::Gsoap},
        {"UnknownChild", http(foreignBody(kSoap11, "GetMessage", "<Token>@TOKEN@</Token><Extra/>")), Path::Gsoap},
        {"EmptyTagEndInPayloadText", send("<A>x/>y</A>"), Path::Gsoap},
        {"ControlCharacterInPayloadAttribute", send("<A a=\"\x10\"/>"), Path::Gsoap},
        {"TabInPayloadAttribute", send("<A a=\"x\ty\"/>"), Path::Gsoap},
        {"BrokenReferenceInPayload", send("<A>x &amp@ y</A>"), Path::Gsoap},
        {"NumericReferenceInPayload", send("<A>&#10;</A>"), Path::Gsoap},
        {"PayloadNotUtf8", send("<A>\xc8p</A>"), Path::Gsoap},
        {"PayloadOverlongUtf8", send("<A>\xc0\xaf</A>"), Path::Gsoap},
        {"TopicNotUtf8", http(libraryBody("SubscribeTopic", field("Token", "@TOKEN@") + field("Topic", "\xe9t\xe9"))),
         Path::Gsoap},
        {"TwoPayloadElements", send("<a/><b/>"), Path::Gsoap},
        {"PayloadAfterWhiteSpace", send("  <a/>"), Path::Gsoap},
        {"PayloadWithComment", send("<a><!-- c --></a>"), Path::Gsoap},
        {"PayloadWithMismatchedTags", send("<a><b></a></b>"), Path::Gsoap},
        {"PayloadStartTagNotInWrittenForm", send("<a  b = '1'/>"), Path::Gsoap},
        {"PriorityWithSign", http(libraryBody("SendMessage", message("", "t").replace(
                                                                  message("", "t").find(">4<"), 3, ">+4<"))),
         Path::Gsoap},
        {"TopicWithSurroundingSpace",
         http(libraryBody("SubscribeTopic", field("Token", "@TOKEN@") + field("Topic", " x "))), Path::Gsoap},
        {"Http10", http(libraryBody("GetMessage", field("Token", "@TOKEN@")), "", "POST /Relaygate HTTP/1.0"),
         Path::Gsoap},
        {"TwoVersionsInRequestLine",
         http(libraryBody("GetMessage", field("Token", "@TOKEN@")), "Connection: keep-alive\r\n",
              "POST /Relaygate HTTP/1.0 HTTP/1.1"),
         Path::Gsoap},
        {"UnknownHeadField",
         http(libraryBody("GetMessage", field("Token", "@TOKEN@")), "Connection: keep-alive\r\nExpect: 100-continue\r\n"),
         Path::Gsoap},
        {"BareLineFeedInHead",
         http(libraryBody("GetMessage", field("Token", "@TOKEN@")), "Connection: keep-alive\nX: y\r\n"), Path::Gsoap},
        {"FoldedHeadLine",
         http(libraryBody("GetMessage", field("Token", "@TOKEN@")), "Connection:\r\n keep-alive\r\n"), Path::Gsoap},
        {"RepeatedDeclaration",
         http("<e:Envelope xmlns:e=\"" + kSoap11 + "\" xmlns:s=\"urn:x\" xmlns:s=\"" + kServiceNs +
              "\"><e:Body><s:GetMessage><s:Request><t:Token xmlns:t=\"" + kTypesNs +
              "\">@TOKEN@</t:Token></s:Request></s:GetMessage></e:Body></e:Envelope>"),
         Path::Gsoap},
        {"RepeatedPayloadAttribute", send("<A b=\"1\" b=\"2\"/>"), Path::Gsoap},
        {"LongPrefix",
         http("<e:Envelope xmlns:e=\"" + kSoap11 + "\"><e:Body><s:GetMessage xmlns:s=\"" + kServiceNs +
              "\"><s:Request><" + std::string(2000, 'p') + ":Token xmlns:" + std::string(2000, 'p') + "=\"" + kTypesNs +
              "\">@TOKEN@</" + std::string(2000, 'p') + ":Token></s:Request></s:GetMessage></e:Body></e:Envelope>"),
         Path::Gsoap},
        {"TypesInAnotherNamespace",
         http("<e:Envelope xmlns:e=\"" + kSoap11 + "\"><e:Body><s:GetMessage xmlns:s=\"" + kServiceNs +
              "\"><s:Request><t:Token xmlns:t=\"urn:other\">x</t:Token></s:Request></s:GetMessage></e:Body></e:Envelope>"),
         Path::Gsoap},
        {"OlderSchemaNamespace",
         http("<e:Envelope xmlns:e=\"" + kSoap11 + "\" xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\">"
              "<e:Body><s:GetMessage xmlns:s=\"" + kServiceNs + "\"><s:Request><t:Token xmlns:t=\"" + kTypesNs +
              "\">@TOKEN@</t:Token></s:Request></s:GetMessage></e:Body></e:Envelope>"),
         Path::Gsoap},
        {"RareOperation", http(foreignBody(kSoap11, "EndSession", "<Token>x</Token>")), Path::Gsoap},
        {"NotXml", http("hello"), Path::Gsoap},
        {"Soap12WithoutAction",
         "POST / HTTP/1.1\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
             std::to_string(foreignBody(kSoap12, "GetMessage", "<Token>@TOKEN@</Token>").size()) + "\r\n\r\n" +
             foreignBody(kSoap12, "GetMessage", "<Token>@TOKEN@</Token>"),
         Path::Gsoap},
    };
}

// The cases share one CodecDifferential instead of building one each, so whatever state it keeps
// carries over from case to case.
class CodecAgainstGsoap : public ::testing::TestWithParam<Case> {
protected:
    static CodecDifferential& differential()
    {
        // Made on the first call and never deleted, so its destructor does not run when the
        // program exits.
        static CodecDifferential* instance = new CodecDifferential();
        return *instance;
    }
};

TEST_P(CodecAgainstGsoap, ReadsAndAnswersAlike)
{
    const Case& c = GetParam();
    CodecDifferential& d = differential();
    // Starts as false, so a request counts as left to gSOAP unless check() says otherwise.
    bool taken = false;
    // An empty string means that both readers agreed; anything else is printed as the difference.
    // The token is filled in first, since the request still carries the placeholder.
    EXPECT_EQ(d.check(d.withToken(c.request), &taken), "");
    // Checked even when the comparison above failed, so one run shows both problems. It catches
    // the codec declining a frequent form, which equal answers alone would hide.
    EXPECT_EQ(taken, c.path == Path::Codec) << (taken ? "the codec took it" : "the codec left it to gSOAP");
}

// The case's name takes the place of an index, giving for example
// Requests/CodecAgainstGsoap.ReadsAndAnswersAlike/LibraryGetMessage, which can be used as a
// filter.
INSTANTIATE_TEST_SUITE_P(Requests, CodecAgainstGsoap, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The fuzzer's seeds and what it found worth keeping, through the same check.
TEST(CodecCorpus, EverySeedReadsAndAnswersAlike)
{
    // A separate instance from the one the table's cases share, used for all files in the folder.
    static CodecDifferential differential;
    const std::string folder = RELAYGATE_CODEC_CORPUS;
    DIR* dir = ::opendir(folder.c_str());
    // A missing folder ends the test here, before readdir() would be given a null pointer.
    ASSERT_NE(dir, nullptr) << folder;
    int files = 0;
    // readdir() returns names in no fixed order, so no file may depend on another having run
    // before it.
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and ".." as well as hidden files, none of which are seeds.
        if (entry->d_name[0] == '.')
            continue;
        // Opened as binary, because a seed is raw request bytes in which line ends and zero bytes
        // matter.
        std::ifstream in(folder + "/" + entry->d_name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        // The second argument is left out: a seed does not say which reader should take it, only
        // that both must agree. A difference is reported with the file's name and the loop goes
        // on.
        EXPECT_EQ(differential.check(differential.withToken(bytes.str())), "") << entry->d_name;
        ++files;
    }
    ::closedir(dir);
    // Without this an empty folder would pass, having checked nothing.
    EXPECT_GT(files, 0);
}

// The answers' bytes are the contract's: one of each pinned whole.
TEST(CodecAnswers, AreTheseBytes)
{
    // The opening that both answers share, up to and including the Body tag. Unlike the requests
    // above, it has no white space between its elements.
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + kSoap11 +
        "\" xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsi=\"http://www.w3.org/2001/"
        "XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns3=\"" + kTypesNs +
        "\" xmlns:ns1=\"" + kServiceNs + "\"><SOAP-ENV:Body>";
    // The order of the head fields is pinned too, since the answer is compared as one string.
    const auto head = [](std::size_t length, const char* connection) {
        return "HTTP/1.1 200 OK\r\nServer: gSOAP/2.8\r\nX-Frame-Options: SAMEORIGIN\r\nContent-Type: text/xml; "
               "charset=utf-8\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: " + connection +
               "\r\n\r\n";
    };
    std::string answer;
    // 25 has to come back as the ErrorCode, and the final true as "Connection: keep-alive"; the
    // call below passes false and expects "close".
    relaygate::service::writeCodeAnswer(answer, "SendMessageResponse", 25, 1, true);
    std::string body = envelope +
                       "<ns1:SendMessageResponse><ns1:Response><ns3:ErrorCode>25</ns3:ErrorCode></ns1:Response>"
                       "</ns1:SendMessageResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
    // The length covers the whole body, including the line end after the closing Envelope tag.
    EXPECT_EQ(answer, head(body.size(), "keep-alive") + body);

    relaygate::service::RoutedMessage m;
    // Has two characters that must be escaped in text and a control character, expected as a
    // numeric reference: the result is a&lt;b&amp;&#x1;.
    m.topic = "a<b&\x01";
    m.type = "t";
    m.priority = -3;
    m.messageId = "id";
    m.hasPayload = true;
    m.hasPayloadXml = true;
    // Already XML, so it must be copied as it is. Escaping it again would turn &amp; into
    // &amp;amp; and the tags into text.
    m.payloadXml = "<x a=\"1\">&amp;</x>";
    // The same string is passed again while it still holds the first answer, so the writer must
    // replace the contents and not append to them.
    relaygate::service::writeMessageAnswer(answer, &m, 1, false);
    // Token and ReplyTopic were not set on the message and are still expected, as empty elements,
    // in this fixed order. Nothing is expected for DeliveryMode or SessionId.
    body = envelope +
           "<ns1:GetMessageResponse><ns1:Response><ns3:Token/><ns3:Topic>a&lt;b&amp;&#x1;</ns3:Topic>"
           "<ns3:ReplyTopic/><ns3:Type>t</ns3:Type><ns3:Priority>-3</ns3:Priority><ns3:MessageId>id</ns3:MessageId>"
           "<ns3:Payload><x a=\"1\">&amp;</x></ns3:Payload></ns1:Response></ns1:GetMessageResponse>"
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
    EXPECT_EQ(answer, head(body.size(), "close") + body);
}

}  // namespace
