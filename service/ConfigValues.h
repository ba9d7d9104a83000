#ifndef RELAYGATED_CONFIG_VALUES_H
#define RELAYGATED_CONFIG_VALUES_H

#include <functional>
#include <string>

namespace relaygate {
namespace service {

// A store value without the blanks around it.
std::string trimmedValue(const std::string& text);

// A whole number of decimal digits only (no sign, no blank, no suffix) from
// `min` to `max`; false leaves `out` untouched.  Every numeric key of the
// service is read with it.
bool parseWholeNumber(const std::string& text, unsigned long min, unsigned long max, unsigned long& out);

// Looks a "Relaygate/Name" key up: 0 and the value when present, the
// store's error code otherwise.
using ConfigLookup = std::function<int(const std::string& key, std::string& value)>;

}  // namespace service
}  // namespace relaygate

#endif
