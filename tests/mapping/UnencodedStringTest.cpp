/*
 * Checks that UnencodedString keeps markup text verbatim through construction, copy and
 * assignment, with copies staying independent of their source.
 */
#include <string>

#include <gtest/gtest.h>

#include <relaygate/UnencodedString.h>

namespace {

TEST(UnencodedString, CopiesAndAssignsItsTextUnchanged)
{
    // Angle brackets, quotes and a ready-made entity would expose escaping or unescaping on the
    // way through.
    const std::string raw = "<a>&amp; \"as is\"</a>";
    UnencodedString original(raw);
    UnencodedString copy(original);
    EXPECT_EQ(raw, copy.value());

    UnencodedString assigned;
    EXPECT_EQ("", assigned.value());
    UnencodedString& result = (assigned = original);
    EXPECT_EQ(&assigned, &result);
    EXPECT_EQ(raw, assigned.value());

    // Copies are independent of the object they came from.
    original = UnencodedString("changed");
    EXPECT_EQ(raw, copy.value());
    EXPECT_EQ(raw, assigned.value());
    assigned = assigned;
    EXPECT_EQ(raw, assigned.value());
}

}  // namespace
