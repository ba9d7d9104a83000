// The contract's namespace table, `namespaces`, as soapcpp2 wrote it.
#include "Relaygate.nsmap"
