/*
 * Turns the text of configuration values into trimmed strings and range-checked numbers.
 */
#include "ConfigValues.h"

#include <cctype>

namespace relaygate {
namespace service {

std::string trimmedValue(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

bool parseWholeNumber(const std::string& text, unsigned long min, unsigned long max, unsigned long& out)
{
    // Fifteen digits stay below 10^15, so the sum cannot wrap where unsigned long has 64 bits.
    // Leading zeros count towards the length, and blanks are refused, so padded text must go
    // through trimmedValue first.
    if (text.empty() || text.size() > 15)
        return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < min || value > max)
        return false;
    out = value;
    return true;
}

}  // namespace service
}  // namespace relaygate
