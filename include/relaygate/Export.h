#ifndef RELAYGATE_EXPORT_H
#define RELAYGATE_EXPORT_H

// RELAYGATE_API marks what librelaygate exports; everything else stays
// inside the library.
#if defined(_WIN32)
#  if defined(RELAYGATE_BUILDING)
#    define RELAYGATE_API __declspec(dllexport)
#  else
#    define RELAYGATE_API __declspec(dllimport)
#  endif
#else
#  define RELAYGATE_API __attribute__((visibility("default")))
#endif

#endif
