/* SPDX-License-Identifier: MIT */
/* Bounded case-insensitive comparison of byte strings, for i386 Linux.
 *
 * Both names enter the same code; strncasecmp is bound weakly, so a program
 * or library that defines its own strncasecmp overrides it, while
 * __strncasecmp always names this routine.
 */
#ifndef STRNCASE_H
#define STRNCASE_H

#include <stddef.h>
#include <stdint.h>

/* Usable from C89 and C++98 on, beside the system's <strings.h>, whose
 * declaration of strncasecmp these match: no macro of this header outlives
 * it, and the parameters go unnamed so that no user's macro can meet them.
 *
 * Where <strings.h> is in scope its declaration of strncasecmp takes the
 * arguments as non-null: equal addresses that lead nowhere still answer 0
 * unread, but they must be addresses, not null pointers. __strncasecmp
 * carries no such attribute. */
#ifdef __cplusplus
extern "C" {
#endif

/* The current locale's lower-case map, indexed by byte value 0..255.  The low
 * eight bits of each entry are the lower-case form of that byte; higher bits
 * are ignored.  The low eight bits of the entry for 0 must be 0.
 *
 * The routine reads this pointer once per call, with acquire ordering.
 * Locale support that switches to a new map while other threads may be
 * comparing must fill the map first and then publish it with a release store
 * (or a stronger one), for instance
 *   __atomic_store_n(&__ctype_tolower, new_map, __ATOMIC_RELEASE);
 * and must keep the old map readable for as long as a call may still use it. */
extern const int32_t *__ctype_tolower;

/* __strncasecmp(s1, s2, n) returns 0 when the first n bytes (or up to the
 * first string's end) agree once folded through __ctype_tolower, otherwise
 * the difference of the first folded pair that decides, in -255..255,
 * negative when s1 sorts first. */
#if defined(__cplusplus) && __cplusplus >= 201103L
int __strncasecmp(const char *, const char *, size_t) noexcept;
int strncasecmp(const char *, const char *, size_t) noexcept;
#elif defined(__cplusplus)
int __strncasecmp(const char *, const char *, size_t) throw();
int strncasecmp(const char *, const char *, size_t) throw();
#else
int __strncasecmp(const char *, const char *, size_t);
int strncasecmp(const char *, const char *, size_t);
#endif

#ifdef __cplusplus
}
#endif

#endif
