/*
 * Marks the starter library's public symbols for export or import.
 */
#ifndef OMBRIX_STARTER_EXPORT_H
#define OMBRIX_STARTER_EXPORT_H

#if defined(_WIN32)
#  if defined(OMBRIX_STARTER_BUILDING)
#    define OMBRIX_STARTER_API __declspec(dllexport)
#  else
#    define OMBRIX_STARTER_API __declspec(dllimport)
#  endif
#else
/* Keeps them visible when the build hides symbols by default. */
#  define OMBRIX_STARTER_API __attribute__((visibility("default")))
#endif

#endif
