/* SPDX-License-Identifier: MIT */
/* What the small link-test programs share: a check that reports and counts
 * failures so that the program's exit status says whether every check held,
 * and a lower-case map that only this routine would honour. */
#ifndef STRNCASE_TESTS_LINK_PROGRAM_H
#define STRNCASE_TESTS_LINK_PROGRAM_H

#include <stdio.h>

#include "x_folds_to_y.h"

static int check_failures;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,        \
              #condition);                                                    \
      ++check_failures;                                                       \
    }                                                                         \
  } while (0)

#define CHECKS_PASSED() (check_failures == 0 ? 0 : 1)

#endif
