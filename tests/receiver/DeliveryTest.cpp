// Delivery of polled messages to the sinks of their topic: which sinks,
// in which order, and what a misbehaving sink cannot break.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <relaygate/Singleton.h>

#include "ClientFixture.h"
#include "RecordingSink.h"
#include "client/ProcessState.h"
#include "receiver/RelaygateReceiver.h"

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::ClientFixture;
using relaygate::testing::FakeDispatcher;
using relaygate::testing::RecordingSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeliveryTest : public ClientFixture {
protected:
    // Queues one polled message from another session.
    void arrives(const std::string& topic, const std::string& type, const std::string& token = "another-session")
    {
        m_service.script("GetMessage", FakeDispatcher::messageReply(token, topic, type));
    }
};

TEST_F(DeliveryTest, OwnMessagesAreDroppedAndOthersDelivered)
{
    RecordingSink& sink = newSink();
    arrives("t", "own-1", m_service.tokenOf(1));
    arrives("t", "foreign-1");
    arrives("t", "own-2", m_service.tokenOf(1));
    arrives("t", "foreign-2");

    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));

    ASSERT_TRUE(sink.waitFor(2));
    EXPECT_TRUE(m_service.waitFor("GetMessage", 5, std::chrono::seconds(10)));
    EXPECT_THAT(sink.types(), ElementsAre("foreign-1", "foreign-2"));
}

// Once the process has begun to exit its sinks may be going away: a message
// polled after that reaches none of them.
TEST_F(DeliveryTest, NoSinkIsCalledOnceTheProcessBeganToExit)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));

    relaygate::s_exiting.store(true);
    const std::size_t polls = m_service.count("GetMessage");
    arrives("t", "after-the-exit-began");
    // The poll under way, the one the message answers, and one after it:
    // by then the message's delivery is over.
    const bool polledOn = m_service.waitFor("GetMessage", polls + 3, std::chrono::seconds(20));
    relaygate::s_exiting.store(false);

    ASSERT_TRUE(polledOn);
    EXPECT_THAT(sink.types(), IsEmpty());
}

// The exit may begin while a message is on its way through the sinks of
// its topic (a sink that calls exit, or another thread): the sinks after
// that point are not called, since they may be going away.
TEST_F(DeliveryTest, TheSinksAfterTheOneDuringWhichTheExitBeganAreNotCalled)
{
    RecordingSink& first = newSink("first");
    RecordingSink& second = newSink("second");
    first.setAction([](boost::shared_ptr<LocalMessage>) { relaygate::s_exiting.store(true); });
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&first, "t"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&second, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));

    arrives("t", "during-the-exit");
    const bool delivered = first.waitFor(1, std::chrono::seconds(20));
    // The poll after the message's comes once its delivery is over.
    const std::size_t polls = m_service.count("GetMessage");
    const bool polledOn = delivered && m_service.waitFor("GetMessage", polls + 1, std::chrono::seconds(20));
    relaygate::s_exiting.store(false);

    ASSERT_TRUE(delivered);
    ASSERT_TRUE(polledOn);
    EXPECT_THAT(journal(), ElementsAre("first:during-the-exit"));
}

TEST_F(DeliveryTest, OnlyTheIdenticalTopicIsMatchedAndSinksAreCalledInRegistrationOrder)
{
    RecordingSink& first = newSink("first");
    RecordingSink& second = newSink("second");
    RecordingSink& third = newSink("third");
    RecordingSink& lower = newSink("lower");
    RecordingSink& longer = newSink("longer");
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&first, "Topic"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(nullptr, "Topic"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&second, "Topic"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&first, "Topic"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&third, "Topic"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&lower, "topic"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&longer, "Topic.sub"));

    arrives("Topic", "m1");
    arrives("nobody", "m2");
    arrives("topic", "m3");
    arrives("Topic.sub", "m4");

    ASSERT_TRUE(longer.waitFor(1));
    // An order that reads differently backwards.
    EXPECT_THAT(journal(), ElementsAre("first:m1", "second:m1", "first:m1", "third:m1", "lower:m3", "longer:m4"));
    // Every sink of a topic gets the same message object.
    EXPECT_EQ(first.messages()[0], second.messages()[0]);
    dispatcher()->removeSubscriber(nullptr, "");
}

TEST_F(DeliveryTest, AMessageInAnAnswerThatFailsAfterItIsDeliveredAllTheSame)
{
    RecordingSink& sink = newSink();
    // The message is read, then an element outside the contract fails the
    // strict reading of the rest.
    m_service.script("GetMessage",
                     CannedReply::envelope("<ns1:GetMessageResponse><ns1:Response><ns3:Token>other</ns3:Token>"
                                           "<ns3:Topic>t</ns3:Topic><ns3:ReplyTopic></ns3:ReplyTopic>"
                                           "<ns3:Type>late</ns3:Type><ns3:Priority>0</ns3:Priority>"
                                           "<ns3:MessageId>0c2f6e9a-1f7e-4f43-9d1e-8f7b7f0e8c11</ns3:MessageId>"
                                           "</ns1:Response><ns1:Unexpected>1</ns1:Unexpected>"
                                           "</ns1:GetMessageResponse>"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));

    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_THAT(sink.types(), ElementsAre("late"));
}

TEST_F(DeliveryTest, RemovingTheLastSinkWhileAPollBringsAMessageEnds)
{
    // The poll under way when the last sink leaves comes back with a
    // message: its delivery needs the table's reader lock while the removal
    // waits for the thread.
    RecordingSink& sink = newSink();
    CannedReply late = FakeDispatcher::messageReply("another-session", "t", "late");
    late.delay = std::chrono::milliseconds(500);
    m_service.script("GetMessage", late);
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));

    std::future<int> removal =
        std::async(std::launch::async, [&] { return int(dispatcher()->removeSubscriber(&sink, "t")); });

    if (removal.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::cerr << "removeSubscriber deadlocked against the delivery of the last poll" << std::endl;
        std::_Exit(1);
    }
    EXPECT_EQ(0, removal.get());
    EXPECT_FALSE(Singleton<_RelaygateReceiver>::instance()->threadRunning());
    // Out of the table before the poll came back: not called.
    EXPECT_TRUE(sink.types().empty());
}

TEST_F(DeliveryTest, ThrowingSinkKeepsNeitherTheOtherSinksNorLaterMessagesFromArriving)
{
    RecordingSink& throwing = newSink();
    RecordingSink& throwingOther = newSink();
    RecordingSink& after = newSink();
    throwing.setAction([](boost::shared_ptr<LocalMessage>) { throw std::runtime_error("sink failure"); });
    throwingOther.setAction([](boost::shared_ptr<LocalMessage>) { throw 42; });
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&throwing, "t"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&throwingOther, "t"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&after, "t"));

    arrives("t", "m1");
    arrives("t", "m2");

    ASSERT_TRUE(after.waitFor(2));
    EXPECT_THAT(after.types(), ElementsAre("m1", "m2"));
    EXPECT_THAT(throwing.types(), ElementsAre("m1", "m2"));
    EXPECT_EQ(0, dispatcher()->removeSubscriber(&throwing, "t"));
}

TEST_F(DeliveryTest, SubscriptionChangesFromInsideASinkFailAtOnce)
{
    RecordingSink& inside = newSink();
    RecordingSink& other = newSink();
    std::mutex resultsMutex;
    std::vector<int> results;
    inside.setAction([&](boost::shared_ptr<LocalMessage>) {
        int registered = dispatcher()->registerSubscriber(&other, "elsewhere");
        int removed = dispatcher()->removeSubscriber(&inside, "t");
        std::lock_guard<std::mutex> lock(resultsMutex);
        results.push_back(registered);
        results.push_back(removed);
    });
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&inside, "t"));
    const std::size_t subscribes = m_service.count("SubscribeTopic");

    arrives("t", "m1");
    arrives("t", "m2");

    // The second message shows the thread went on polling after the first.
    ASSERT_TRUE(inside.waitFor(2));
    inside.setAction(nullptr);
    {
        std::lock_guard<std::mutex> lock(resultsMutex);
        EXPECT_THAT(results, ElementsAre(10, 10, 10, 10));
    }
    EXPECT_EQ(subscribes, m_service.count("SubscribeTopic"));
    const SubscriptionTable table = Singleton<_RelaygateReceiver>::instance()->snapshotTable();
    ASSERT_EQ(1u, table.size());
    EXPECT_THAT(table.at("t"), ElementsAre(&inside));
}

TEST_F(DeliveryTest, SinkCanPostAReply)
{
    RecordingSink& replying = newSink();
    std::atomic<int> result(-1);
    replying.setAction([&](boost::shared_ptr<LocalMessage>) { result = dispatcher()->postMessage(message("replies")); });
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&replying, "requests"));

    arrives("requests", "question");

    ASSERT_TRUE(replying.waitFor(1));
    EXPECT_EQ(0, result.load());
    const auto sent = m_service.requestsOf("SendMessage");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("replies", sent[0].request.elementText("Topic"));
}

TEST_F(DeliveryTest, PostFromASinkThatTheHostWaitsForFailsInsteadOfDeadlocking)
{
    RecordingSink& replying = newSink();
    RecordingSink& other = newSink();
    std::promise<void> delivering;
    std::atomic<int> result(-1);
    replying.setAction([&](boost::shared_ptr<LocalMessage>) {
        delivering.set_value();
        // Until the host thread has taken the client lock and waits for
        // this delivery's table lock.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Singleton<_RelaygateReceiver>::instance()->hostWaitsForReceiver() &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result = dispatcher()->postMessage(message("replies"));
    });
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&replying, "requests"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&other, "elsewhere"));

    arrives("requests", "question");
    delivering.get_future().wait();
    EXPECT_EQ(0, dispatcher()->removeSubscriber(&other, "elsewhere"));

    ASSERT_TRUE(replying.waitFor(1));
    EXPECT_EQ(10, result.load());
    EXPECT_EQ(0u, m_service.count("SendMessage"));
}

TEST_F(DeliveryTest, SinkRemovedWhileTheServiceHostIsGoneIsNotCalledAgain)
{
    // A host may free the sink once the removal returns, whatever it returned.
    RecordingSink& leaving = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&leaving, "t"));
    arrives("t", "m1");
    ASSERT_TRUE(leaving.waitFor(1));
    releaseHostLock();
    useUnstartableHost();

    EXPECT_EQ(10, dispatcher()->removeSubscriber(&leaving, "t"));

    EXPECT_FALSE(Singleton<_RelaygateReceiver>::instance()->threadRunning());
    EXPECT_FALSE(Singleton<_RelaygateReceiver>::instance()->hasTopic("t"));
    // The next session subscribes only the topics that have sinks.
    acquireHostLock();
    configure();
    RecordingSink& other = newSink();
    arrives("t", "m2");
    arrives("u", "m3");
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&other, "u"));
    ASSERT_TRUE(other.waitFor(1));
    EXPECT_THAT(leaving.types(), ElementsAre("m1"));
    EXPECT_EQ("u", m_service.lastField("SubscribeTopic", "Topic"));
}

TEST_F(DeliveryTest, RemovedSinkIsNotCalledAgain)
{
    RecordingSink& leaving = newSink();
    RecordingSink& staying = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&leaving, "t"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&staying, "t"));
    arrives("t", "m1");
    ASSERT_TRUE(leaving.waitFor(1));

    ASSERT_EQ(0, dispatcher()->removeSubscriber(&leaving, "t"));
    arrives("t", "m2");

    ASSERT_TRUE(staying.waitFor(2));
    EXPECT_THAT(leaving.types(), ElementsAre("m1"));
}

}  // namespace
