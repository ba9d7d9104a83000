// Two host processes exchange messages by topic through relaygated, which
// the library brings up on its own.

#include <atomic>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EndToEndTest.h"

namespace relaygate {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using MessagingTest = EndToEndTest;

// The last message of a test goes to this topic; once its sink has it, every
// message whose post was answered before it was posted has been delivered:
// the service queues a session's messages in order and the one receiver
// thread delivers them in that order.
const char* const kDoneTopic = "e2e.done";

// Runs five awkward strings through the text path; the sink must get them byte for byte, in the
// order posted.
TEST_F(MessagingTest, MessagesOfAnotherProcessReachTheSinkUnchangedAndInOrder)
{
    const std::vector<std::string> texts{
        "plain words",
        "markup <b>stays</b> & so do \"quotes\" and 'apostrophes'",
        "line one\nline two\r\nwith\ttabs",
        "non-ASCII: Grüße, привет, 日本語",
        "",
    };
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.text"));

    ASSERT_EQ(0, postFromAnotherProcess("e2e.text", texts));

    // Five messages must arrive, the empty string included: it counts as a message like the
    // others.
    ASSERT_TRUE(sink.waitForCount(texts.size()));
    // Compares length, order and content together, so a lost, repeated or swapped message fails
    // here.
    EXPECT_THAT(sink.payloads(), ElementsAreArray(texts));
    for (const ReceivedMessage& message : sink.received()) {
        EXPECT_EQ("e2e.text", message.topic);
        EXPECT_EQ("text", message.type);
    }
}

// One message as the second process posts it, every header field set.
struct PostedMessage {
    // Only labels failure output; it is not passed to the poster.
    const char* what;
    std::string type;
    std::string replyTopic;
    std::string sessionId;
    int deliveryMode;
    std::string payloadKind;
    std::string payload;
};

TEST_F(MessagingTest, HeaderFieldsAndEveryPayloadKindTravelUnchanged)
{
    // The XML case already holds an escaped ampersand and an empty element, so unescaping,
    // escaping twice or rewriting the markup would show as a difference. The modes 42 and -3 check
    // that the number is neither clamped nor rejected.
    const std::vector<PostedMessage> messages{
        {"text payload, every field", "order.created", "e2e.replies", "6f1b8c2e-3d4a-4b5c-9e8f-0a1b2c3d4e5f", 1,
         "text", "tea & cake"},
        {"XML payload, empty reply topic and session", "order.xml", "", "", 0, "xml",
         "<order xmlns=\"urn:e2e:orders\" id=\"7\"><item>tea &amp; cake</item><note/></order>"},
        {"no payload", "ping", "e2e.replies", "session-without-uuid-form", 1, "none", ""},
        {"delivery mode outside the named ones", "odd", "", "", 42, "text", "carried as it is"},
        {"negative delivery mode", "odd", "", "", -3, "text", "also carried"},
    };
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.fields"));

    std::vector<std::string> ids;
    for (const PostedMessage& m : messages) {
        // One poster process runs per message and is waited for before the next starts. That keeps
        // arrival in table order, which the comparison by index further down relies on.
        ChildProcess peer({RELAYGATE_E2E_POSTER, m_domain, "e2e.fields", m.type, m.replyTopic, m.sessionId,
                           std::to_string(m.deliveryMode), m.payloadKind, m.payload},
                          hostOptions());
        ASSERT_EQ(0, peer.wait(std::chrono::seconds(90))) << m.what << "\n" << peer.output();
        // Stops the test before back() is called on an empty list, which would be undefined.
        ASSERT_FALSE(peer.lines().empty()) << m.what;
        // Cuts the seven characters of "posted " off the poster's last line and keeps the rest as
        // the sender's message id.
        ids.push_back(peer.lines().back().substr(std::string("posted ").size()));
    }

    ASSERT_TRUE(sink.waitForCount(messages.size()));
    const std::vector<ReceivedMessage> received = sink.received();
    // Must be an ASSERT: the loop indexes ids, messages and received with the same i.
    ASSERT_EQ(messages.size(), received.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(messages[i].what);
        // The receiving side builds a message of its own, with an identifier
        // of its own; every other field is the sender's.
        EXPECT_NE(ids[i], received[i].messageId);
        // An empty id would also differ from the sender's, so the check above alone is not enough.
        EXPECT_FALSE(received[i].messageId.empty());
        EXPECT_EQ("e2e.fields", received[i].topic);
        EXPECT_EQ(messages[i].type, received[i].type);
        EXPECT_EQ(messages[i].replyTopic, received[i].replyTopic);
        EXPECT_EQ(messages[i].sessionId, received[i].sessionId);
        EXPECT_EQ(messages[i].deliveryMode, received[i].deliveryMode);
        EXPECT_EQ(messages[i].payloadKind, received[i].payloadKind);
        EXPECT_EQ(messages[i].payload, received[i].payload);
    }
}

TEST_F(MessagingTest, MessagesPostedHereReachAListenerInAnotherProcess)
{
    // The listener has to be subscribed before the posts below, as a topic without a listener does
    // not keep its messages for later.
    auto listener = listenInAnotherProcess("e2e.outbound", 2);

    EXPECT_EQ(MessageDispatcher::Success, post("e2e.outbound", "first from the test", "greeting"));
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.outbound", "second <with> markup", "notice"));

    // The lines are read only after the process has ended, so the list compared below is complete.
    ASSERT_EQ(0, listener->wait(std::chrono::seconds(60))) << listener->output();
    EXPECT_THAT(listener->lines(),
                ElementsAre("subscribed to e2e.outbound",
                            "message 1: topic=e2e.outbound type=greeting payload=first from the test",
                            "message 2: topic=e2e.outbound type=notice payload=second <with> markup"));
}

TEST_F(MessagingTest, EveryListeningProcessGetsItsOwnCopy)
{
    // Both listeners are started before the single post and expect one message; if the service
    // gave the message to just one of them, the other would not finish with 0.
    auto first = listenInAnotherProcess("e2e.fanout", 1);
    auto second = listenInAnotherProcess("e2e.fanout", 1);

    EXPECT_EQ(MessageDispatcher::Success, post("e2e.fanout", "to everyone"));

    // Borrowed pointers: first and second go on owning the processes.
    for (ChildProcess* listener : {first.get(), second.get()}) {
        ASSERT_EQ(0, listener->wait(std::chrono::seconds(60))) << listener->output();
        EXPECT_EQ("message 1: topic=e2e.fanout type=text payload=to everyone", listener->lines().back());
    }
}

TEST_F(MessagingTest, ALargeMessageArrivesWholeAndAnOversizeOneIsRefusedWithoutHarm)
{
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.large"));

    std::string large;
    // Stops at the first size of 262144 bytes or more, so the text ends on a whole line. The
    // running number makes every line different, so a dropped or swapped stretch cannot go
    // unnoticed.
    for (int i = 0; large.size() < 256 * 1024; ++i)
        large += "line " + std::to_string(i) + " <of> a large & plain payload\n";
    // The text goes through a file because Linux limits a single program argument to 128 KiB on
    // common page sizes, half of what is sent here. The "@" before the path tells the poster to
    // read the payload from there.
    const std::string file = m_env.root() + "/large-payload.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the poster starts.
    std::ofstream(file) << large;
    ChildProcess peer({RELAYGATE_E2E_POSTER, m_domain, "e2e.large", "text", "", "", "0", "text", "@" + file},
                      hostOptions());
    ASSERT_EQ(0, peer.wait(std::chrono::seconds(90))) << peer.output();
    ASSERT_TRUE(sink.waitForCount(1));
    // Compared with == inside EXPECT_TRUE, so that a failure prints the two sizes rather than both
    // texts of over 256 KiB.
    EXPECT_TRUE(sink.payloads().front() == large) << "the payload arrived with " << sink.payloads().front().size()
                                                  << " of " << large.size() << " bytes";

    // Far beyond what the service takes in one request: refused, and the
    // library goes on working for both of its contexts.
    EXPECT_EQ(24, post("e2e.large", std::string(4 * 1024 * 1024, 'x'))) << "request too large";
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.large", "small again"));
    ASSERT_EQ(0, postFromAnotherProcess("e2e.large", {"still heard"}));
    // Two, not three: the sink holds the large message and "still heard", while "small again" was
    // posted by this process and does not come back to its own sinks.
    ASSERT_TRUE(sink.waitForCount(2));
    EXPECT_EQ("still heard", sink.payloads().back());
}

TEST_F(MessagingTest, EverySinkGetsExactlyTheTopicsItSubscribedTo)
{
    // The sinks differ in one respect each: one has two topics, one a topic that differs only in
    // case, one a topic that merely begins with "orders".
    RecordingSink orders, ordersAndInvoices, invoices, caseVariant, longerTopic, done;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(orders, "orders"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(ordersAndInvoices, "orders"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(ordersAndInvoices, "invoices"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(invoices, "invoices"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(caseVariant, "Orders"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(longerTopic, "orders.eu"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(done, kDoneTopic));

    // Every poster is waited for before the next one starts, which fixes the order that the
    // expectations below depend on.
    ASSERT_EQ(0, postFromAnotherProcess("orders", {"order 1", "order 2"}));
    ASSERT_EQ(0, postFromAnotherProcess("invoices", {"invoice 1"}));
    // Posting to a topic without subscribers still succeeds for the poster.
    ASSERT_EQ(0, postFromAnotherProcess("nobody.listens", {"lost"}));
    ASSERT_EQ(0, postFromAnotherProcess("orders.eu", {"eu order"}));
    ASSERT_EQ(0, postFromAnotherProcess(kDoneTopic, {"done"}));

    // Once the done message is here, the earlier ones have been delivered, so an empty or short
    // list below means "not sent to this sink" and not "not yet arrived".
    ASSERT_TRUE(done.waitForCount(1));
    EXPECT_THAT(orders.payloads(), ElementsAre("order 1", "order 2"));
    EXPECT_THAT(ordersAndInvoices.payloads(), ElementsAre("order 1", "order 2", "invoice 1"));
    EXPECT_THAT(invoices.payloads(), ElementsAre("invoice 1"));
    EXPECT_THAT(caseVariant.payloads(), IsEmpty());
    // Topics match as a whole: "eu order" is here but missing from the lists of the "orders"
    // sinks.
    EXPECT_THAT(longerTopic.payloads(), ElementsAre("eu order"));
}

TEST_F(MessagingTest, ASinkRegisteredTwiceGetsEachMessageTwiceUntilOneRemovalTakesBoth)
{
    RecordingSink twice, done;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(twice, "e2e.twice"));
    // The second registration of the same sink and topic is accepted and counted, not merged with
    // the first.
    ASSERT_EQ(MessageDispatcher::Success, subscribe(twice, "e2e.twice"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(done, kDoneTopic));

    ASSERT_EQ(0, postFromAnotherProcess("e2e.twice", {"a", "b"}));
    // Two messages times two registrations make four calls.
    ASSERT_TRUE(twice.waitForCount(4));
    // Both calls for "a" come before the first for "b": a message goes to all registrations before
    // the next one is taken up.
    EXPECT_THAT(twice.payloads(), ElementsAre("a", "a", "b", "b"));

    EXPECT_EQ(MessageDispatcher::Success, dispatcher()->removeSubscriber(&twice, "e2e.twice"));
    // The topic lost its last sink, so the service no longer sends it here.
    EXPECT_EQ(0, waitForStatus(
                     m_port, [](const ServiceStatus& s) { return s.subscribersOf("e2e.twice") == 0; },
                     std::chrono::seconds(10))
                     .subscribersOf("e2e.twice"));

    // That "c" stays away is shown by the done message posted after it, without sitting out a
    // time-out.
    ASSERT_EQ(0, postFromAnotherProcess("e2e.twice", {"c"}));
    ASSERT_EQ(0, postFromAnotherProcess(kDoneTopic, {"done"}));
    ASSERT_TRUE(done.waitForCount(1));
    EXPECT_THAT(twice.payloads(), ElementsAre("a", "a", "b", "b"));
}

TEST_F(MessagingTest, MessagesPostedByThisProcessDoNotComeBackToItsOwnSinks)
{
    RecordingSink own, done;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(own, "e2e.echo"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(done, kDoneTopic));

    // Posted first, so if it did come back it would be queued ahead of the done message and show
    // up in the list below.
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.echo", "from this process"));
    ASSERT_EQ(0, postFromAnotherProcess("e2e.echo", {"from the other process"}));
    ASSERT_EQ(0, postFromAnotherProcess(kDoneTopic, {"done"}));

    ASSERT_TRUE(done.waitForCount(1));
    EXPECT_THAT(own.payloads(), ElementsAre("from the other process"));
}

// A sink that breaks the rules of onMessage: it throws, or it tries to
// change the subscriptions from the receiver thread.
class UnrulySink : public IMessageSink {
public:
    enum Misdeed { Throws, Subscribes, Unsubscribes };

    explicit UnrulySink(Misdeed misdeed) : m_misdeed(misdeed) {}

    void onMessage(boost::shared_ptr<LocalMessage>) override
    {
        // Counted before the misdeed, so that a call that ends in the exception is counted too.
        ++m_calls;
        MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
        switch (m_misdeed) {
        case Throws:
            throw std::runtime_error("a sink that fails");
        case Subscribes:
            // The return code is kept for the test thread to check after delivery.
            m_results.push_back(dispatcher->registerSubscriber(this, "e2e.unruly.more"));
            break;
        case Unsubscribes:
            m_results.push_back(dispatcher->removeSubscriber(this, ""));
            break;
        }
    }

    // Read only after the receiver thread has moved past this sink.
    int calls() const { return m_calls.load(); }
    std::vector<int> results() const { return m_results; }

private:
    const Misdeed m_misdeed;
    // Atomic because the receiver thread increments it while the test thread may read it.
    std::atomic<int> m_calls{0};
    // Has no lock of its own. The test reads it after waitForCount on a sink called later for the
    // same message; that sink's mutex makes these writes visible to the test thread.
    std::vector<int> m_results;
};

TEST_F(MessagingTest, SinksThatBreakTheRulesNeitherStopDeliveryNorChangeSubscriptions)
{
    UnrulySink thrower(UnrulySink::Throws), subscriber(UnrulySink::Subscribes),
        unsubscriber(UnrulySink::Unsubscribes);
    RecordingSink wellBehaved;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(thrower, "e2e.unruly"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(subscriber, "e2e.unruly"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(unsubscriber, "e2e.unruly"));
    // Subscribed last on purpose: its count is what tells the test that the three unruly sinks
    // have been called.
    ASSERT_EQ(MessageDispatcher::Success, subscribe(wellBehaved, "e2e.unruly"));

    ASSERT_EQ(0, postFromAnotherProcess("e2e.unruly", {"one", "two"}));

    // The last sink of the topic is called after the others for each message.
    ASSERT_TRUE(wellBehaved.waitForCount(2));
    EXPECT_THAT(wellBehaved.payloads(), ElementsAre("one", "two"));
    // Two calls show that the sink stayed subscribed after its first exception.
    EXPECT_EQ(2, thrower.calls());
    EXPECT_EQ(2, subscriber.calls());
    EXPECT_EQ(2, unsubscriber.calls());
    EXPECT_THAT(subscriber.results(), ElementsAre(MessageDispatcher::LibraryFailure, MessageDispatcher::LibraryFailure));
    EXPECT_THAT(unsubscriber.results(),
                ElementsAre(MessageDispatcher::LibraryFailure, MessageDispatcher::LibraryFailure));

    ServiceStatus after = status();
    ASSERT_TRUE(after.reachable) << after.error;
    // Four sinks of this process count as one subscriber at the service, and the attempted removal
    // has not taken the topic away.
    EXPECT_EQ(1, after.subscribersOf("e2e.unruly"));
    EXPECT_EQ(0, after.subscribersOf("e2e.unruly.more"));

    // The library still serves its host threads.
    ASSERT_EQ(0, postFromAnotherProcess("e2e.unruly", {"three"}));
    ASSERT_TRUE(wellBehaved.waitForCount(3));
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.elsewhere", "still posting"));
}

TEST_F(MessagingTest, PostsFromSeveralThreadsAllArriveInEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    // Waits for 4 * 25 = 100 messages; a lost one would keep the listener from finishing.
    auto listener = listenInAnotherProcess("e2e.threads", kThreads * kPerThread);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; failures is
        // captured by reference and outlives them through the join below.
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < kPerThread; ++i) {
                // The payload names thread and position, "2:17" being message 17 of thread 2.
                if (post("e2e.threads", std::to_string(t) + ":" + std::to_string(i)) != MessageDispatcher::Success)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());

    ASSERT_EQ(0, listener->wait(std::chrono::seconds(60))) << listener->output();
    std::map<int, std::vector<int>> byThread;
    const std::string marker = "payload=";
    for (const std::string& line : listener->lines()) {
        // Lines without the marker, such as the "subscribed to" line, carry no message and are
        // skipped.
        const std::size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        const std::string payload = line.substr(at + marker.size());
        const std::size_t colon = payload.find(':');
        ASSERT_NE(std::string::npos, colon) << line;
        // For "payload=2:17" the colon is at 1, so 17 is appended to the list of thread 2, in
        // arrival order.
        byThread[std::stoi(payload.substr(0, colon))].push_back(std::stoi(payload.substr(colon + 1)));
    }
    std::vector<int> expected;
    for (int i = 0; i < kPerThread; ++i)
        expected.push_back(i);
    // A thread with no messages at all would have no entry, and the loop below would pass over it.
    ASSERT_EQ(static_cast<std::size_t>(kThreads), byThread.size());
    // Each list must be exactly 0 to 24 in order; how the threads interleave is left open.
    for (const auto& thread : byThread)
        EXPECT_EQ(expected, thread.second) << "messages of thread " << thread.first;
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
