/* SPDX-License-Identifier: MIT */
/* Linked as a PIE with strncase.o and a lower-case map of its own instead of
 * the C locale object: the routine it reaches by name must fold through that
 * map, and the public name must be the entry itself. */
#include "link_program.h"
#include "strncase.h"
#include "strncase_runtime.h"

const int32_t *__ctype_tolower;

int main(void) {
  __ctype_tolower = x_folds_to_y();

  CHECK(strncasecmp("x", "y", 1) == 0);
  CHECK(strncasecmp("wxz", "WYZ", 3) == 'w' - 'W');
  CHECK(strncasecmp("A", "a", 1) == 'A' - 'a');

  /* Through volatile, so the compiler cannot decide the comparison itself. */
  int (*volatile public_name)(const char *, const char *, size_t) = strncasecmp;
  int (*volatile entry)(const char *, const char *, size_t) = __strncasecmp;
  CHECK(public_name == entry);
  return CHECKS_PASSED();
}
