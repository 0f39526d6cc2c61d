/* SPDX-License-Identifier: MIT */
/* Defines its own strncasecmp and links strncase.o beside it: the weak alias
 * gives way without a clash, and __strncasecmp still names this routine. */
#include "link_program.h"
#include "strncase.h"
#include "strncase_runtime.h"

enum { OWN_RESULT = 12345 };

int strncasecmp(const char *s1, const char *s2, size_t n) {
  (void)s1, (void)s2, (void)n;
  return OWN_RESULT;
}

int main(void) {
  CHECK(strncasecmp("a", "a", 1) == OWN_RESULT);
  CHECK(__strncasecmp("abc", "ABD", 3) == 'c' - 'd');
  CHECK(__strncasecmp("abc", "ABC", 3) == 0);

  __ctype_tolower = x_folds_to_y();
  CHECK(__strncasecmp("x", "y", 1) == 0);

  int (*volatile public_name)(const char *, const char *, size_t) = strncasecmp;
  int (*volatile entry)(const char *, const char *, size_t) = __strncasecmp;
  CHECK(public_name != entry);
  return CHECKS_PASSED();
}
