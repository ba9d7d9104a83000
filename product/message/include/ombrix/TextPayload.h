#ifndef OMBRIX_TEXT_PAYLOAD_H
#define OMBRIX_TEXT_PAYLOAD_H

#include <string>

#include <boost/shared_ptr.hpp>

#include <ombrix/ISerializable.h>

// A payload of plain UTF-8 text, serialised escaped inside one element.
class OMBRIX_MESSAGE_API TextPayload : public ISerializable {
public:
    // Empty pointer and a reason in `error` when `text` is not valid UTF-8
    // or holds a character that XML 1.0 cannot carry (NUL and the C0
    // controls other than tab, line feed and carriage return).
    static boost::shared_ptr<TextPayload> create(const std::string& text, std::string& error);

    ~TextPayload() override;

    const std::string& text() const;

private:
    friend class Serializer;
    // For text that a parser has already found to be XML characters in
    // valid UTF-8: it is not checked again.
    static boost::shared_ptr<TextPayload> fromCheckedText(std::string text);

    explicit TextPayload(std::string text);
    std::string m_text;
};

#endif
