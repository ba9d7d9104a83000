/*
 * Checks how message identifiers, common properties and local messages behave through their public
 * interface. The tests move from UUId alone, to the properties that hold one, to a LocalMessage
 * built from such properties. Each test makes its own objects, so none depends on another having
 * run before.
 */
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/UUId.h>

#include "UuidForm.h"

namespace {

TEST(UUId, GeneratesCanonicalLowerCaseVersion4Identifiers)
{
    for (int i = 0; i < 50; ++i) {
        const std::string value = UUId::generate().getValue();
        EXPECT_TRUE(relaygate::testing::isCanonicalVersion4(value)) << value;
    }
}

TEST(UUId, GeneratesDistinctIdentifiersAcrossThreads)
{
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    const int perThread = 2000;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread gathers its 2000 values without the lock and merges them once at the
            // end, so the calls to generate can overlap instead of taking turns on the mutex.
            std::vector<std::string> mine;
            for (int i = 0; i < perThread; ++i)
                mine.push_back(UUId::generate().getValue());
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (std::thread& t : threads)
        t.join();
    // The set drops duplicates, so the full 4 * 2000 = 8000 entries are left only if no two calls,
    // in one thread or in different ones, gave the same value.
    EXPECT_EQ(static_cast<std::size_t>(4 * perThread), seen.size());
}

TEST(UUId, HoldsAnyTextOpaquely)
{
    UUId id("not a uuid at all");
    EXPECT_EQ("not a uuid at all", id.getValue());
    id.setValue("");
    EXPECT_EQ("", id.getValue());
    EXPECT_EQ("", UUId().getValue());
}

TEST(CommonMessageProperties, DefaultsCarryAFreshIdentifierThatCopiesKeep)
{
    CommonMessageProperties first;
    CommonMessageProperties second;
    EXPECT_TRUE(relaygate::testing::isCanonicalVersion4(first.messageId.getValue()));
    EXPECT_NE(first.messageId.getValue(), second.messageId.getValue());
    EXPECT_EQ(CommonMessageProperties::BestEffort, first.deliveryMode);
    EXPECT_EQ(0, static_cast<int>(first.deliveryMode));
    EXPECT_EQ("", first.messageType);
    EXPECT_EQ("", first.targetTopic);
    EXPECT_EQ("", first.replyTopic);
    EXPECT_EQ("", first.sessionId.getValue());

    // Neither way of copying may make a new identifier: second had one of its own before the
    // assignment and must lose it.
    CommonMessageProperties copy(first);
    EXPECT_EQ(first.messageId.getValue(), copy.messageId.getValue());
    second = first;
    EXPECT_EQ(first.messageId.getValue(), second.messageId.getValue());
}

TEST(LocalMessage, ReturnsThePropertiesItWasBuiltFrom)
{
    CommonMessageProperties properties;
    properties.messageType = "order.created";
    properties.targetTopic = "orders";
    properties.replyTopic = "orders.replies";
    properties.sessionId.setValue("session-1");
    // The cast puts in an arbitrary number to check that the message hands it back as given, with
    // no fallback to a default mode.
    properties.deliveryMode = static_cast<CommonMessageProperties::DeliveryMode>(-7);

    LocalMessage message(properties);
    EXPECT_EQ(properties.messageId.getValue(), message.getMessageId().getValue());
    EXPECT_EQ("session-1", message.getSessionId().getValue());
    EXPECT_EQ("order.created", message.getMessageType());
    EXPECT_EQ("orders", message.getTargetTopic());
    EXPECT_EQ("orders.replies", message.getReplyTopic());
    EXPECT_EQ(-7, static_cast<int>(message.getDeliveryMode()));
    EXPECT_FALSE(message.getPayload());

    std::string error;
    boost::shared_ptr<ISerializable> payload = TextPayload::create("body", error);
    message.setPayload(payload);
    // Comparing shared pointers compares addresses, so this asks for the same object, not for an
    // equal one.
    EXPECT_EQ(payload, message.getPayload());
    message.setPayload(boost::shared_ptr<ISerializable>());
    EXPECT_FALSE(message.getPayload());
}

}  // namespace
