/* SPDX-License-Identifier: MIT */
/* A lower-case map that only this routine would honour, for C and C++ test
 * programs alike: identity except that 'x' folds to 'y', with letter case
 * left alone. Another library's strncasecmp folds case through its own
 * tables and would find "x" and "y" different, "A" and "a" equal. */
#ifndef STRNCASE_TESTS_X_FOLDS_TO_Y_H
#define STRNCASE_TESTS_X_FOLDS_TO_Y_H

#include <stdint.h>

static const int32_t *x_folds_to_y(void) {
  static int32_t map[256];
  for (int byte = 0; byte < 256; ++byte) map[byte] = byte;
  map['x'] = 'y';
  return map;
}

#endif
