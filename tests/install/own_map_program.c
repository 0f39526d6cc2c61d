/* SPDX-License-Identifier: MIT */
/* A runtime that defines __ctype_tolower itself and links the routine's
 * object alone: the routine must fold through this map, in which 'x' folds
 * to 'y' and letter case is kept. Exits 0 only if it does. */
#include "strncase.h"
#include "strncase_runtime.h"
#include "x_folds_to_y.h"

const int32_t *__ctype_tolower;

int main(void) {
  /* The public name is called only once it is known to be this routine;
   * through volatile, so that the compiler cannot decide the comparison. */
  int (*volatile public_name)(const char *, const char *, size_t) = strncasecmp;
  int (*volatile reserved_name)(const char *, const char *, size_t) = __strncasecmp;
  if (public_name != reserved_name) return 3;

  __ctype_tolower = x_folds_to_y();
  if (strncasecmp("wx", "wy", 2) != 0) return 1;
  if (__strncasecmp("A", "a", 1) != 'A' - 'a') return 2;
  return 0;
}
