/* SPDX-License-Identifier: MIT */
/* Built against an installed prefix: exits 0 only if both names answer. */
#include "strncase.h"

int main(void) {
  /* First make sure the public name is this routine, so that no other
   * library's version is ever called. Read back through volatile: a compiler
   * may take two declared functions to have distinct addresses and fold the
   * comparison away. */
  int (*volatile public_name)(const char *, const char *, size_t) = strncasecmp;
  int (*volatile reserved_name)(const char *, const char *, size_t) = __strncasecmp;
  if (public_name != reserved_name) return 3;
  if (strncasecmp("Content-Type", "content-TYPE", 12) != 0) return 1;
  if (__strncasecmp("abc", "ABD", 3) != -1) return 2;
  return 0;
}
