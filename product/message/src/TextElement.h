#ifndef OMBRIX_MESSAGE_TEXT_ELEMENT_H
#define OMBRIX_MESSAGE_TEXT_ELEMENT_H

#include <cstddef>
#include <string>

namespace ombrix {
namespace detail {

// The element that carries a TextPayload, in the one form the serializer
// writes: <t:text xmlns:t="urn:ombrix:payload:text">...</t:text>, or the
// empty element when the text is empty.

extern const char kTextNamespace[];
extern const char kTextElementName[];

// The element for `text` (valid UTF-8 of XML characters): '&', '<', '>' and
// carriage return escaped, everything else copied in runs.
std::string writeTextElement(const std::string& text);

// Markup larger than this is always left to the full parser, whose limits
// on text length then apply.
const std::size_t kMaxQuickTextElement = 4u * 1024u * 1024u;

// True, with the element's text in `text`, when `markup` is the text element
// in the form writeTextElement gives (the same tags; character data of XML
// characters in valid UTF-8, with no '<', '>' or carriage return; only the
// references &amp; &lt; &gt; &quot; &apos; and &#13;).  Whatever it takes,
// a full XML parser reads as that same text.  False says only that the
// markup is not in that form: the caller then parses it in full.
bool readWrittenTextElement(const std::string& markup, std::string& text);

}  // namespace detail
}  // namespace ombrix

#endif
