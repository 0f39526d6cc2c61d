/* SPDX-License-Identifier: MIT */
/* Compiled as every C and C++ standard beside declarations of strncasecmp of
 * the shapes platforms give it, before or after our headers:
 *   PLATFORM_FIRST      the platform's declarations come first
 *   PLATFORM_SPECIFIED  in C++ they carry noexcept (throw() before C++11) and, as in C, the nothrow and
 *                       non-null attributes; otherwise they carry none
 *   SYSTEM_HEADERS      the system's own <strings.h>, <string.h> and <ctype.h>
 *                       as well
 * The platform declarations are written here, each shape as such headers
 * write it. Valid C89 and C++98 alike. */
#include <stddef.h>

#ifdef __cplusplus
#if __cplusplus >= 201103L
#define PLATFORM_NOTHROW noexcept
#else
#define PLATFORM_NOTHROW throw()
#endif
#define PLATFORM_C_BEGIN extern "C" {
#define PLATFORM_C_END }
#else
#define PLATFORM_NOTHROW __attribute__((__nothrow__))
#define PLATFORM_C_BEGIN
#define PLATFORM_C_END
#endif
#ifndef PLATFORM_SPECIFIED
#undef PLATFORM_NOTHROW
#define PLATFORM_NOTHROW
#endif

#define PLATFORM_DECLARATIONS                                                  \
  PLATFORM_C_BEGIN                                                             \
  extern int strncasecmp(const char *__s1, const char *__s2, size_t __n)     \
      PLATFORM_NOTHROW __attribute__((__pure__, __nonnull__(1, 2)));           \
  extern int strcasecmp(const char *__s1, const char *__s2) PLATFORM_NOTHROW; \
  PLATFORM_C_END

#ifdef PLATFORM_FIRST
#ifdef SYSTEM_HEADERS
#include <ctype.h>
#include <string.h>
#include <strings.h>
#else
PLATFORM_DECLARATIONS
#endif
#endif

#include "strncase.h"
#include "strncase_runtime.h"

#ifndef PLATFORM_FIRST
#ifdef SYSTEM_HEADERS
#include <ctype.h>
#include <string.h>
#include <strings.h>
#else
PLATFORM_DECLARATIONS
#endif
#endif

int header_use(const char *s1, const char *s2, size_t n) {
  const int reserved = __strncasecmp(s1, s2, n);
  const int public_name = strncasecmp(s1, s2, n);
  return reserved + public_name + (__ctype_tolower != 0);
}
