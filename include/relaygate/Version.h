#ifndef RELAYGATE_VERSION_H
#define RELAYGATE_VERSION_H

// The version of the headers a program is compiled against; the build
// refuses a project version that differs from these.
// Relaygate::version() says which library it runs with.
#define RELAYGATE_VERSION_MAJOR 0
#define RELAYGATE_VERSION_MINOR 1
#define RELAYGATE_VERSION_PATCH 0
#define RELAYGATE_VERSION_STRING "0.1.0"
// One number to compare: 10000 * major + 100 * minor + patch.
#define RELAYGATE_VERSION \
    (RELAYGATE_VERSION_MAJOR * 10000 + RELAYGATE_VERSION_MINOR * 100 + RELAYGATE_VERSION_PATCH)

#endif
