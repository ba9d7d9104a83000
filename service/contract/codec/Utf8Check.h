#ifndef RELAYGATED_CODEC_UTF8_CHECK_H
#define RELAYGATED_CODEC_UTF8_CHECK_H

#include <string_view>

namespace relaygate {
namespace service {

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF).  gSOAP re-encodes what is not, so only such
// text passes through it unchanged.  Runs of ASCII are skipped a word at a
// time.
bool isWellFormedUtf8(std::string_view text);

}  // namespace service
}  // namespace relaygate

#endif
