/* SPDX-License-Identifier: MIT */
/* The C locale layer's map as a runtime links it: every entry folds A to Z
 * to a to z and keeps every other byte, and the routine reaches it through
 * __ctype_tolower. Exits 1 at the first fault. */
#include <stdio.h>

#include "strncase.h"

int main(void) {
  int byte;
  for (byte = 0; byte < 256; ++byte) {
    const int expected = byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
    if (__ctype_tolower[byte] != expected) {
      printf("entry %d: %d, expected %d\n", byte, (int)__ctype_tolower[byte], expected);
      return 1;
    }
  }
  if (__strncasecmp("Hello, WORLD", "hELLO, world", 12) != 0 ||
      __strncasecmp("A", "[", 1) != 'a' - '[' || __strncasecmp("Z", "z\xC0", 2) != -0xC0) {
    printf("the routine does not fold through the layer's map\n");
    return 1;
  }
  return 0;
}
