#ifndef OMBRIX_UUID_H
#define OMBRIX_UUID_H

#include <string>

#include <ombrix/MessageExport.h>

// An identifier held as opaque text.  generate() gives a fresh random
// RFC 4122 version 4 identifier in its canonical lower-case form.
class OMBRIX_MESSAGE_API UUId {
public:
    UUId();
    explicit UUId(const std::string& value);
    UUId(const UUId& other);
    UUId& operator=(const UUId& other);
    ~UUId();

    static UUId generate();

    const std::string& getValue() const;
    void setValue(const std::string& value);

private:
    std::string m_value;
};

#endif
