#ifndef RELAYGATE_UNENCODED_STRING_H
#define RELAYGATE_UNENCODED_STRING_H

#include <string>

#include <relaygate/Export.h>

// Text that is carried as it is, without XML encoding.
class RELAYGATE_API UnencodedString {
public:
    explicit UnencodedString(const std::string& value = std::string()) : m_value(value) {}
    UnencodedString(const UnencodedString& other);
    UnencodedString& operator=(const UnencodedString& other);
    ~UnencodedString();

    const std::string& value() const { return m_value; }

private:
    std::string m_value;
};

#endif
