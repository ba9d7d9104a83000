#ifndef OMBRIX_CONFIG_DEFAULT_INSTANCE_H
#define OMBRIX_CONFIG_DEFAULT_INSTANCE_H

#include <string>

class ConfigurationManager;

namespace ombrix {
namespace detail {

// The store that getDefaultInstance(DomainScope) hands out; the empty
// domain's store until selectDefaultInstance is called.
ConfigurationManager* currentDefaultInstance();

// Makes the domain's store the default one.  Stores are kept until the
// process ends, one per domain, so a pointer handed out stays valid.
void selectDefaultInstance(const std::string& domain);

}  // namespace detail
}  // namespace ombrix

#endif
