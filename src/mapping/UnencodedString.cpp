/*
 * Copies carry over m_value alone; self-assignment relies on that member's own operator=.
 */
#include <relaygate/UnencodedString.h>

UnencodedString::UnencodedString(const UnencodedString& other) : m_value(other.m_value) {}

UnencodedString& UnencodedString::operator=(const UnencodedString& other)
{
    m_value = other.m_value;
    return *this;
}

UnencodedString::~UnencodedString() {}
