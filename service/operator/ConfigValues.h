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

// Reads "Relaygate/<name>": true and `present` with the trimmed value, or
// `present` false when the store has no such key; false and a reason in
// `error` when the store cannot say.
bool fetchConfigValue(const ConfigLookup& lookup, const char* name, std::string& value, bool& present,
                      std::string& error);

}  // namespace service
}  // namespace relaygate

#endif
