/*
 * Marks symbols as exported when building the library on Windows, imported otherwise, and visible
 * elsewhere.
 */
#ifndef OMBRIX_CONFIG_EXPORT_H
#define OMBRIX_CONFIG_EXPORT_H

#if defined(_WIN32)
#  if defined(OMBRIX_CONFIG_BUILDING)
#    define OMBRIX_CONFIG_API __declspec(dllexport)
#  else
#    define OMBRIX_CONFIG_API __declspec(dllimport)
#  endif
#else
#  define OMBRIX_CONFIG_API __attribute__((visibility("default")))
#endif

#endif
