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

#ifdef __cplusplus
#define STRNCASE_NOEXCEPT noexcept
extern "C" {
#else
#define STRNCASE_NOEXCEPT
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

/* Returns 0 when the first n bytes (or up to the first string's end) agree
 * once folded through __ctype_tolower, otherwise the difference of the first
 * folded pair that decides, in -255..255, negative when s1 sorts first. */
int __strncasecmp(const char *s1, const char *s2, size_t n) STRNCASE_NOEXCEPT;
int strncasecmp(const char *s1, const char *s2, size_t n) STRNCASE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
