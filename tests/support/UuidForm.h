/*
 * Checks a UUID's text in two steps: first its layout, character by character, then the version
 * and variant of the value Boost parses from it.
 */
#ifndef RELAYGATE_TESTS_UUID_FORM_H
#define RELAYGATE_TESTS_UUID_FORM_H

#include <stdexcept>
#include <string>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace relaygate {
namespace testing {

// Canonical lower-case text of a random (version 4, RFC 4122 variant) UUID.
inline bool isCanonicalVersion4(const std::string& text)
{
    if (text.size() != 36)
        return false;
    // Needed besides the parser, which also accepts upper-case digits. Dashes at 8, 13, 18 and 23
    // give groups of 8-4-4-4-12.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    try {
        const boost::uuids::uuid id = boost::uuids::string_generator()(text);
        return id.version() == boost::uuids::uuid::version_random_number_based &&
               id.variant() == boost::uuids::uuid::variant_rfc_4122;
    } catch (const std::runtime_error&) {
        // A text the parser refuses is an answer here, not an error.
        return false;
    }
}

}  // namespace testing
}  // namespace relaygate

#endif
