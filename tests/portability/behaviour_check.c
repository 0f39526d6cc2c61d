/* SPDX-License-Identifier: MIT */
/* Every result of the routine, for an object built outside the project's own
 * build: the documented cases, every pair of bytes at each kind of position
 * (the first ones, inside an unrolled block, past the first stretches), a
 * difference at every position of strings up to a few hundred bytes, and a
 * map that carries bits above the low eight and folds a nonzero byte to 0.
 * Checked against a byte-at-a-time model. Defines the map pointer itself, so
 * it links the routine's object alone. Exits 1 at the first wrong result.
 *
 * The system's <strings.h> comes first, so its declaration of strncasecmp,
 * which takes the arguments as non-null, is the one in force; equal
 * addresses that lead nowhere must still answer 0. Built with -fno-builtin,
 * so that every call is made. */
#define _DEFAULT_SOURCE
#include <strings.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "strncase.h"
#include "strncase_runtime.h"

const int32_t *__ctype_tolower;

static int32_t c_locale[256];
static int32_t odd_map[256];

static int model(const unsigned char *s1, const unsigned char *s2, size_t n) {
  if (s1 == s2) return 0;
  for (; n != 0; --n, ++s1, ++s2) {
    const int f1 = __ctype_tolower[*s1] & 0xFF, f2 = __ctype_tolower[*s2] & 0xFF;
    if (f1 == 0 || f1 != f2) return f1 - f2;
  }
  return 0;
}

static int failures;

static void check(const char *s1, const char *s2, size_t n, const char *what) {
  const int expected = model((const unsigned char *)s1, (const unsigned char *)s2, n);
  const int got = __strncasecmp(s1, s2, n);
  if (got != expected && failures++ < 10)
    fprintf(stderr, "%s: count %zu: got %d, expected %d\n", what, n, got, expected);
}

struct known_case {
  const char *s1, *s2;
  size_t n;
  int result;
};

static const struct known_case known_cases[] = {
    {"abc", "ABC", 3, 0},           {"abc", "ABD", 3, -1},
    {"abc", "ABD", 2, 0},           {"ab", "abc", 5, -99},
    {"abc", "ab", 5, 99},           {"_", "A", 1, -2},
    {"[", "a", 1, -6},              {"\xE9", "e", 1, 132},
    {"Hello", "hELLO world", 5, 0}, {"Hello", "hELLO world", 6, -32},
    {"", "", 4, 0},                 {"a\0X", "A\0Y", 3, 0},
    {"abc", "ABC", SIZE_MAX, 0},    {"abc", "abd", 0, 0},
};

enum { kLongest = 300 };
static char first[kLongest + 1], second[kLongest + 1];

/* Both strings alike over `length` bytes, then ended: in mixed case every
 * third byte differs in case, otherwise none does. */
enum { kMixedCase, kSameCase };

static void fill(size_t length, int pattern) {
  size_t i;
  for (i = 0; i < length; ++i) {
    first[i] = (char)('a' + i % 26);
    second[i] = (char)((pattern == kMixedCase && i % 3 == 0 ? 'A' : 'a') + i % 26);
  }
  first[length] = second[length] = 0;
}

static void every_byte_pair(size_t position) {
  int b1, b2;
  fill(position + 1, kMixedCase);
  for (b1 = 0; b1 < 256; ++b1)
    for (b2 = 0; b2 < 256; ++b2) {
      first[position] = (char)b1;
      second[position] = (char)b2;
      check(first, second, position + 1, "byte pair");
      check(first, second, SIZE_MAX, "byte pair, no bound");
    }
}

/* In same case text the byte before the difference differs in case only, so
 * that both kinds of stretch meet a difference right after a case change. */
static void a_difference_everywhere(int pattern) {
  size_t length, at;
  for (length = 0; length <= kLongest; ++length)
    /* Past the first few blocks a step of 7 still meets every place in a
     * block of 8 or 4 as the lengths go by. */
    for (at = 0; at <= length; at += length <= 48 ? 1 : 7) {
      fill(length, pattern);
      check(first, second, length, "alike");
      check(first, second, SIZE_MAX, "alike, no bound");
      if (pattern == kSameCase && at > 0) second[at - 1] ^= 0x20;
      second[at] = at == length ? 'q' : '~';
      check(first, second, length + 1, "difference");
      check(second, first, SIZE_MAX, "difference, swapped");
      check(first, second, at, "count stops short of the difference");
    }
}

static void run_all(void) {
  const size_t positions[] = {0, 5, 16, 21, 77, 100};
  size_t i;
  for (i = 0; i < sizeof positions / sizeof positions[0]; ++i) every_byte_pair(positions[i]);
  a_difference_everywhere(kMixedCase);
  a_difference_everywhere(kSameCase);
}

int main(void) {
  size_t i;
  int byte;
  for (byte = 0; byte < 256; ++byte) {
    c_locale[byte] = byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
    /* High bits in every entry, 'k' ending a string, '?' folding with '!'. */
    odd_map[byte] = (int32_t)(0x5A5A0000u | (byte == 'k' ? 0 : byte == '?' ? '!' : c_locale[byte]));
  }
  __ctype_tolower = c_locale;

  for (i = 0; i < sizeof known_cases / sizeof known_cases[0]; ++i) {
    const struct known_case *c = &known_cases[i];
    const int got = __strncasecmp(c->s1, c->s2, c->n);
    if (got != c->result && failures++ < 10)
      fprintf(stderr, "known case %zu: got %d, expected %d\n", i, got, c->result);
  }
  /* The public name is called only once it is known to be this routine. */
  {
    int (*volatile public_name)(const char *, const char *, size_t) = strncasecmp;
    int (*volatile reserved_name)(const char *, const char *, size_t) = __strncasecmp;
    if (public_name != reserved_name) {
      fprintf(stderr, "strncasecmp is not this routine\n");
      return 1;
    }
    if (strncasecmp("Content-Type", "content-typo", 12) != 'e' - 'o' && failures++ < 10)
      fprintf(stderr, "public name: wrong result\n");
  }
  {
    const long page = sysconf(_SC_PAGESIZE);
    const char *nowhere = mmap(NULL, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (nowhere == MAP_FAILED) {
      perror("mmap");
      return 1;
    }
    if (strncasecmp(nowhere, nowhere, SIZE_MAX) != 0 || strncasecmp(nowhere, nowhere, 1) != 0 ||
        __strncasecmp(nowhere, nowhere, SIZE_MAX) != 0) {
      fprintf(stderr, "equal addresses that lead nowhere: not 0\n");
      return 1;
    }
  }
  run_all();
  __ctype_tolower = odd_map;
  run_all();
  {
    char k[] = "xkz", other[] = "XKY", bang[] = "a?", question[] = "A!";
    check(k, other, 3, "nonzero byte folding to 0");
    check(bang, question, 2, "bytes folding alike");
  }
  if (failures) fprintf(stderr, "%d wrong results\n", failures);
  return failures != 0;
}
