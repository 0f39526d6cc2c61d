/* SPDX-License-Identifier: MIT */
/* A program that calls the public name only, linked with pkg-config's
 * --libs before its own source. Nothing here refers to the reserved name
 * strongly, so only the library's flags can bring the routine in. The weak
 * reference takes no archive member: it names the routine only if the
 * link took it for some other reason. Exits 0 only if the public name is
 * this routine and answers. */
#include <stddef.h>

int strncasecmp(const char *s1, const char *s2, size_t n);
extern int __strncasecmp(const char *s1, const char *s2, size_t n) __attribute__((weak));

int main(void) {
  /* Through volatile, so that the compiler cannot decide the comparison. */
  int (*volatile public_name)(const char *, const char *, size_t) = strncasecmp;
  int (*volatile reserved_name)(const char *, const char *, size_t) = __strncasecmp;
  if (reserved_name == NULL || public_name != reserved_name) return 3;
  if (strncasecmp("Content-Type", "content-TYPE", 12) != 0) return 1;
  if (strncasecmp("abc", "ABD", 3) != -1) return 2;
  return 0;
}
