/*
 * Reads single settings through a caller-supplied lookup and turns their text into trimmed strings
 * or bounded numbers.
 */
#include "ConfigValues.h"

#include <cctype>

#include <ombrix/IKeyStorage.h>

namespace relaygate {
namespace service {

std::string trimmedValue(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    // The cast matters: std::isspace is undefined for negative char values other than EOF.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

bool parseWholeNumber(const std::string& text, unsigned long min, unsigned long max, unsigned long& out)
{
    // Fifteen digits fit a 64-bit unsigned long, so the sum below can't wrap there and slip past
    // the range check. Leading zeros count towards the fifteen; "007" reads as 7.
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

bool fetchConfigValue(const ConfigLookup& lookup, const char* name, std::string& value, bool& present,
                      std::string& error)
{
    const std::string key = std::string("Relaygate/") + name;
    value.clear();
    const int rc = lookup(key, value);
    if (rc == IKeyStorage::Ok) {
        present = true;
        value = trimmedValue(value);
        return true;
    }
    if (rc == IKeyStorage::NotFound) {
        // A missing key is a success, which leaves the default to the caller. On a store error
        // `present` isn't set, so the result must be tested first.
        present = false;
        return true;
    }
    error = "cannot read configuration key " + key + " (store error " + std::to_string(rc) + ")";
    return false;
}

}  // namespace service
}  // namespace relaygate
