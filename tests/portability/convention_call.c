/* SPDX-License-Identifier: MIT */
/* The calls of the routine that a check makes, built with the routine's own
 * calling-convention flags (see convention_call.h). Each entry here keeps
 * the psABI's convention, which its caller was built with; the call inside
 * takes the one the flags ask for. */
#include "strncase.h"

int strncasecmp(const char *, const char *, size_t);

__attribute__((cdecl, regparm(0)))
int strncase_convention_reserved(const char *s1, const char *s2, size_t n) {
  return __strncasecmp(s1, s2, n);
}

__attribute__((cdecl, regparm(0)))
int strncase_convention_public(const char *s1, const char *s2, size_t n) {
  return strncasecmp(s1, s2, n);
}
