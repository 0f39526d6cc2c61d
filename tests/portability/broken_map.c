/* SPDX-License-Identifier: MIT */
/* A C locale layer that an acceptance check must refuse: its map leaves Z
 * unfolded, as an off-by-one in the letters' range would. */
#include "strncase_runtime.h"

static const int32_t broken_c_locale[256] = {
#define ROW(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
#define ROWS(b) ROW(b), ROW(b + 8), ROW(b + 16), ROW(b + 24)
    ROWS(0), ROWS(32),
    /* 0x40: @, then A to Y folded and Z kept, then [ \ ] ^ _ */
    '@', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o',
    'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'Z', '[', '\\', ']', '^', '_',
    ROW(96), ROW(104), ROW(112), ROW(120), ROWS(128), ROWS(160), ROWS(192), ROWS(224)};

const int32_t *__ctype_tolower = broken_c_locale;
