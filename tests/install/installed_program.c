/* Built against an installed prefix: exits 0 only if both names answer. */
#include "strncase.h"

int main(void) {
  if (strncasecmp("Content-Type", "content-TYPE", 12) != 0) return 1;
  if (__strncasecmp("abc", "ABD", 3) != -1) return 2;
  if ((void *)&strncasecmp != (void *)&__strncasecmp) return 3;
  return 0;
}
