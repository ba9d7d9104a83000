/*
 * Holds a text that is to travel inside XML and turns away one that cannot. create() runs the bulk
 * scan and, where that stops, decodes on from the stopping byte to word the reason.
 * fromCheckedText() skips the scan, so its caller must already know that the text is valid UTF-8
 * made of XML characters. The constructor behind both checks nothing.
 */
#include <ombrix/TextPayload.h>

#include <cstdio>
#include <utility>

#include <boost/locale/utf.hpp>

#include "XmlCharacters.h"

namespace {

// The characters of XML 1.0 (its production "Char").
bool isXmlCharacter(boost::locale::utf::code_point c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Empty when every character can travel in XML, else the reason.
std::string findUnfitCharacter(const std::string& text)
{
    // The scan is in bulk; only a text that fails it is decoded again, for
    // the reason.
    const std::size_t first = ombrix::detail::findNonXmlCharacter(text.data(), text.size());
    if (first == text.size())
        return std::string();
    using Traits = boost::locale::utf::utf_traits<char>;
    // The scan stops at the start of a sequence, so decoding can begin there; offsets still count
    // from the start of the whole text.
    auto it = text.begin() + static_cast<std::ptrdiff_t>(first);
    while (it != text.end()) {
        // Taken before decode(), which moves `it` past the sequence.
        const std::size_t offset = static_cast<std::size_t>(it - text.begin());
        const boost::locale::utf::code_point c = Traits::decode(it, text.end());
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete)
            return "the text is not valid UTF-8 (at byte " + std::to_string(offset) + ")";
        if (!isXmlCharacter(c)) {
            char code[16];
            // At most "U+10FFFF", eight characters and the terminator, so 16 bytes suffice; the
            // byte 0x01 gives "U+0001".
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
            return std::string("the text holds the character ") + code + " (at byte " + std::to_string(offset) +
                   "), which XML 1.0 cannot carry";
        }
    }
    return std::string();
}

}  // namespace

boost::shared_ptr<TextPayload> TextPayload::create(const std::string& text, std::string& error)
{
    std::string reason = findUnfitCharacter(text);
    if (!reason.empty()) {
        error = reason;
        return boost::shared_ptr<TextPayload>();
    }
    return boost::shared_ptr<TextPayload>(new TextPayload(text));
}

boost::shared_ptr<TextPayload> TextPayload::fromCheckedText(std::string text)
{
    return boost::shared_ptr<TextPayload>(new TextPayload(std::move(text)));
}

TextPayload::TextPayload(std::string text) : m_text(std::move(text)) {}

TextPayload::~TextPayload() = default;

const std::string& TextPayload::text() const
{
    return m_text;
}
