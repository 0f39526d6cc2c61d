/* SPDX-License-Identifier: MIT */
/* Compiled as every C and C++ standard, with the system's headers that
 * declare or sit beside strncasecmp included before or after ours. Valid C89
 * and C++98 alike. */
#ifdef STRNCASE_FIRST
#include "strncase.h"
#endif
#include <ctype.h>
#include <string.h>
#include <strings.h>
#ifndef STRNCASE_FIRST
#include "strncase.h"
#endif

int header_use(const char *s1, const char *s2) {
  const size_t n = strlen(s1);
  const int folded_first = tolower((unsigned char)s1[0]);
  const int reserved = __strncasecmp(s1, s2, n);
  const int public_name = strncasecmp(s1, s2, n);
  return reserved + public_name + folded_first + (__ctype_tolower != 0);
}
