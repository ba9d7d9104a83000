#include <ombrix/UUId.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

UUId::UUId() = default;

UUId::UUId(const std::string& value) : m_value(value) {}

UUId::UUId(const UUId& other) = default;

UUId& UUId::operator=(const UUId& other) = default;

UUId::~UUId() = default;

UUId UUId::generate()
{
    // One generator per thread: the generator keeps state and is not safe
    // to share, and seeding once per thread keeps generate() cheap.
    thread_local boost::uuids::random_generator generator;
    return UUId(boost::uuids::to_string(generator()));
}

const std::string& UUId::getValue() const
{
    return m_value;
}

void UUId::setValue(const std::string& value)
{
    m_value = value;
}
