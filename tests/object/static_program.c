/* SPDX-License-Identifier: MIT */
/* Linked -static with both objects: the C locale's map folds case, and a map
 * the program installs afterwards is the one the routine then uses. */
#include "link_program.h"
#include "strncase.h"
#include "strncase_runtime.h"

int main(void) {
  CHECK(strncasecmp("abc", "ABC", 3) == 0);
  CHECK(strncasecmp("abc", "ABD", 3) == 'c' - 'd');
  CHECK(strncasecmp("Hello", "hELLO world", 6) == -' ');
  CHECK(__strncasecmp("ab", "abc", 5) == -'c');

  __ctype_tolower = x_folds_to_y();
  CHECK(strncasecmp("x", "y", 1) == 0);
  CHECK(strncasecmp("A", "a", 1) == 'A' - 'a');

  int (*volatile public_name)(const char *, const char *, size_t) = strncasecmp;
  int (*volatile entry)(const char *, const char *, size_t) = __strncasecmp;
  CHECK(public_name == entry);
  return CHECKS_PASSED();
}
