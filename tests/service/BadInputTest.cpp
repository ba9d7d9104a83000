// Whatever a client sends, the service answers with an error or closes the
// connection, and keeps serving everyone else.

#include <thread>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

// Sends hand-made bytes over raw connections and checks after each that an ordinary client can
// still work. The first test goes through a table of broken requests, with one long-lived session
// as the witness that others are unaffected. The second fills the connection limit with silent
// connections, counts those turned away, and then waits for the service to answer again once they
// are gone.
class BadInputTest : public ServiceTest {};

std::string post(const std::string& body)
{
    // Content-Length is taken from the body, so the HTTP framing is right and whatever is wrong
    // lies in the body alone.
    return "POST /Relaygate HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string envelopeIn(const std::string& envNs, const std::string& serviceNs, const std::string& typesNs,
                       const std::string& token)
{
    // Builds a SubscribeTopic request that is well formed, so a caller can make one namespace
    // wrong and leave the others right.
    return "<E:Envelope xmlns:E=\"" + envNs + "\" xmlns:s=\"" + serviceNs + "\" xmlns:t=\"" + typesNs +
           "\"><E:Body><s:SubscribeTopic><s:Request><t:Token>" + token + "</t:Token><t:Topic>x</t:Topic>"
           "</s:Request></s:SubscribeTopic></E:Body></E:Envelope>";
}

TEST_F(BadInputTest, EachIsRefusedWhileTheServiceKeepsServing)
{
    // The limit of 65536 bytes is what the chunked case exceeds: its single chunk is 0x20000, or
    // 131072 bytes.
    start({{"PollHoldSeconds", "0"}, {"MaxRequestBytes", "65536"}});
    auto steady = client();
    // The crafted requests carry this live token, so the namespace and child element cases cannot
    // be refused merely for an unknown session.
    std::string token = steady->authenticate();
    const std::string soapEnv = "http://schemas.xmlsoap.org/soap/envelope/";

    struct Case {
        const char* what;
        std::string bytes;
        bool expectFault;   // a SOAP Fault, rather than any error or a close
        // When set, no reply is read and expectFault is not looked at.
        bool clientGivesUp = false;
    };
    // 20000 opening tags of three bytes make 60000 bytes, less than the size limit by themselves,
    // and none of them is closed.
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += "<d>";
    // The first entry gives its length, 13, because it contains a zero byte at which a plain C
    // string would end. Cases that leave out the last value get clientGivesUp = false.
    const Case cases[] = {
        {"garbage bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\xff\xfe", 13), false},
        {"not HTTP", "HELLO relaygated\r\n\r\n", false, true},
        {"truncated head", "POST /Relaygate HTTP/1.1\r\nContent-Le", false, true},
        {"XML that stops half-way", post("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + soapEnv + "\"><SOAP-ENV:Body><a>"),
         false},
        {"body shorter than its length", "POST /Relaygate HTTP/1.1\r\nContent-Length: 500\r\n\r\n<a>", false, true},
        {"a length that is no whole number", "POST /Relaygate HTTP/1.1\r\nContent-Length: 1e9\r\n\r\n<a/>", false},
        {"two lengths that disagree",
         "POST /Relaygate HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n<a/>", false},
        {"mismatched tags", post("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + soapEnv + "\"><SOAP-ENV:Body><a></b>"
                                 "</SOAP-ENV:Body></SOAP-ENV:Envelope>"), true},
        {"not XML at all", post("{\"json\": true}"), true},
        {"unknown operation", post(requestEnvelope("Shutdown", "")), true},
        {"wrong service namespace", post(envelopeIn(soapEnv, "urn:other", kTypesNs, token)), true},
        {"wrong types namespace", post(envelopeIn(soapEnv, kServiceNs, "urn:other", token)), true},
        {"unknown child element", post(requestEnvelope("GetMessage", "<ns1:Request><ns3:Token>" + token +
                                                                         "</ns3:Token><ns3:Extra/></ns1:Request>")),
         true},
        {"required child missing", post(requestEnvelope("SubscribeTopic", "<ns1:Request><ns3:Token>" + token +
                                                                              "</ns3:Token></ns1:Request>")),
         true},
        {"integer that is not one", post(requestEnvelope("GetAuthChallenge",
                                                         "<ns1:Request><ns3:Protocol>zero</ns3:Protocol></ns1:Request>")),
         true},
        {"nesting far too deep", post(requestEnvelope("SendMessage", deep)), false},
        {"oversize chunked body", "POST /Relaygate HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" +
                                      std::string(0x20000, 'a') + "\r\n0\r\n\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Each case has its own connection, and the inner block ends that object's life before
            // the steady client is asked again.
            HttpConnection connection(m_port, std::chrono::seconds(15));
            connection.write(c.bytes);
            if (c.clientGivesUp) {
                // The service waits for the rest, as for any slow client,
                // until the client gives up.
                connection.close();
            } else {
                HttpReply reply = connection.readReply();
                if (c.expectFault) {
                    ASSERT_TRUE(reply.received) << reply.error;
                    EXPECT_GE(reply.status, 400);
                    // The status alone is not enough: the body must parse as a Fault that blames
                    // the client.
                    SoapReply soap = parseReply(reply);
                    EXPECT_EQ("Client", soap.faultCode()) << reply.body;
                } else {
                    // Closing without a reply is accepted as well as an error status, but a reply
                    // below 400 is not.
                    EXPECT_TRUE(!reply.received || reply.status >= 400) << reply.status << " " << reply.body;
                    // After input like this, such as two lengths that disagree, it is unclear
                    // where a next request would begin, so the connection must not stay open.
                    EXPECT_TRUE(connection.closedByPeer(std::chrono::seconds(15)));
                }
            }
        }
        // Everyone else is still served, the session included.
        ASSERT_EQ(0, steady->subscribe(token, "still-here").errorCode());
    }
    // The one session is the steady client's; none of the broken requests may have opened another.
    EXPECT_EQ(1, status()["sessions"]["count"]);
}

TEST_F(BadInputTest, FloodOfConnectionsDoesNotStopTheService)
{
    // With 8 slots and 40 connections, 32 are expected to be turned away.
    start({{"MaxConnections", "8"}});
    std::vector<std::unique_ptr<HttpConnection>> flood;
    for (int i = 0; i < 40; ++i)
        flood.push_back(std::make_unique<HttpConnection>(m_port, std::chrono::seconds(10)));
    // Silent connections hold their slots; every other one is turned away.
    std::vector<bool> closed(flood.size(), false);
    std::size_t refused = 0;
    auto refusedBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Refusals may arrive late, so the list is gone over repeatedly. A pass waits at most about 10
    // ms on each connection still open, some 0.4 seconds for 40.
    while (refused < flood.size() - 8 && std::chrono::steady_clock::now() < refusedBy) {
        for (std::size_t i = 0; i < flood.size(); ++i) {
            // The closed flag keeps a connection from being counted again on the next pass.
            if (!closed[i] && flood[i]->closedByPeer(std::chrono::milliseconds(10))) {
                closed[i] = true;
                ++refused;
            }
        }
    }
    // An exact match: a pass is always finished, so a ninth slot lost would push the count past 32
    // and show here.
    EXPECT_EQ(flood.size() - 8, refused);
    // Destroying the silent connections is what frees their slots for the client below.
    flood.clear();

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool served = false;
    // The service may need a moment to notice the closed connections, so an error code or an
    // exception counts as not yet. The deadline is looked at only between tries.
    while (!served && std::chrono::steady_clock::now() < deadline) {
        try {
            served = client(std::chrono::seconds(10))->getAuthChallenge().errorCode() == 0;
        } catch (const std::exception&) {
        }
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
