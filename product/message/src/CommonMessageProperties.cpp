/*
 * Starts a new set with BestEffort delivery and its own identifier, leaving the other fields to
 * their default constructors; copying goes member by member.
 */
#include <ombrix/CommonMessageProperties.h>

CommonMessageProperties::CommonMessageProperties()
    : messageId(UUId::generate()), deliveryMode(BestEffort)
{
}

CommonMessageProperties::CommonMessageProperties(const CommonMessageProperties& other) = default;

CommonMessageProperties& CommonMessageProperties::operator=(const CommonMessageProperties& other) = default;

CommonMessageProperties::~CommonMessageProperties() = default;
