/*
 * On Windows, marks classes for export while OMBRIX_MESSAGE_BUILDING is defined and for import
 * otherwise; elsewhere gives them default visibility.
 */
#ifndef OMBRIX_MESSAGE_EXPORT_H
#define OMBRIX_MESSAGE_EXPORT_H

#if defined(_WIN32)
#  if defined(OMBRIX_MESSAGE_BUILDING)
#    define OMBRIX_MESSAGE_API __declspec(dllexport)
#  else
#    define OMBRIX_MESSAGE_API __declspec(dllimport)
#  endif
#else
#  define OMBRIX_MESSAGE_API __attribute__((visibility("default")))
#endif

#endif
