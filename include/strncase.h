/* SPDX-License-Identifier: MIT */
/* Bounded case-insensitive comparison of byte strings, for i386 Linux: the
 * header for callers.
 *
 * Both names enter the same code; strncasecmp is bound weakly, so a program
 * or library that defines its own strncasecmp overrides it, while
 * __strncasecmp always names this routine. The runtime's side, the map
 * pointer that its locale support defines, is in strncase_runtime.h.
 */
#ifndef STRNCASE_H
#define STRNCASE_H

/* The compiler's own header: a runtime being bootstrapped has no other. */
#include <stddef.h>

/* Usable from C89 and C++98 on, beside any platform header that declares
 * strncasecmp, before it or after it: no macro of this header outlives it,
 * and the parameters go unnamed so that no user's macro can meet them.
 *
 * In C, declarations of one function agree whenever their types do, whatever
 * attributes each carries, so the public name is declared here too. In C++
 * every declaration of a function must say the same of exceptions
 * (noexcept, throw()), and platforms declare strncasecmp both ways:
 * no declaration of ours could agree with both, so the public name is left to
 * the platform's <strings.h>, and C++ callers that want this routine whatever
 * else is linked call __strncasecmp. Where a platform header declares
 * strncasecmp with non-null arguments, equal addresses that lead nowhere
 * still answer 0 unread, but they must be addresses, not null pointers;
 * __strncasecmp carries no such attribute. */
#ifdef __cplusplus
extern "C" {
#endif

/* __strncasecmp(s1, s2, n) returns 0 when the first n bytes (or up to the
 * first string's end) agree once folded through the runtime's lower-case
 * map, otherwise the difference of the first folded pair that decides, in
 * -255..255, negative when s1 sorts first. */
#if defined(__cplusplus) && __cplusplus >= 201103L
int __strncasecmp(const char *, const char *, size_t) noexcept;
#elif defined(__cplusplus)
int __strncasecmp(const char *, const char *, size_t) throw();
#else
int __strncasecmp(const char *, const char *, size_t);
int strncasecmp(const char *, const char *, size_t);
#endif

#ifdef __cplusplus
}
#endif

#endif
