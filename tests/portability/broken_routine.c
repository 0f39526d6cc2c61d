/* SPDX-License-Identifier: MIT */
/* A routine that an acceptance check must refuse, built in one of two ways:
 *   SIGNED_BYTES   it takes bytes as signed, so that those above 0x7F index
 *                  before the map and sort below the others
 *   EXTRA_IMPORT   its results are right, but it calls a function outside
 *                  itself for every byte */
#include <stddef.h>

#include "strncase.h"
#include "strncase_runtime.h"

#ifdef EXTRA_IMPORT
int strncase_fold_elsewhere(const int32_t *map, unsigned char byte);
#define FOLD(map, byte) strncase_fold_elsewhere(map, (unsigned char)(byte))
#elif defined(SIGNED_BYTES)
#define FOLD(map, byte) ((map)[(signed char)(byte)] & 0xFF)
#else
#error "choose SIGNED_BYTES or EXTRA_IMPORT"
#endif

int __strncasecmp(const char *s1, const char *s2, size_t n) {
  const int32_t *map;
  if (s1 == s2 || n == 0) return 0;
  map = __atomic_load_n(&__ctype_tolower, __ATOMIC_ACQUIRE);
  for (;; ++s1, ++s2) {
    const int f1 = FOLD(map, *s1), f2 = FOLD(map, *s2);
    if (f1 == 0 || f1 != f2) return f1 - f2;
    if (--n == 0) return 0;
  }
}

extern __typeof__(__strncasecmp) strncasecmp __attribute__((weak, alias("__strncasecmp")));
