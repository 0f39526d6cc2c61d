/* SPDX-License-Identifier: MIT */
/* Every result of the routine, for an object built outside the project's own
 * build: the documented cases, every pair of bytes at each kind of position
 * (the first ones, inside an unrolled block, past the first stretches), a
 * difference at every position of strings up to a few hundred bytes, long
 * strings of every kind of byte whose differences, ends and counts cross
 * every boundary of the long path's blocks and stretches, and a map that
 * carries bits above the low eight and folds a nonzero byte to 0.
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

/* The long path's shape (src/string/strncase.cpp): the entry compares a
 * call's first 4 positions, and one with fewer than 64 left after them in
 * its own loop. A longer call goes on in folded stretches of whole blocks of
 * 8, the first 32 positions long and each one twice the one before up to
 * 4096, each followed by raw blocks (bytes compared as they are) up to the
 * first position whose bytes differ or end the first string; the next
 * folded stretch starts after it, and the last positions, too few for a
 * block, go one at a time. A fault there may show only at one offset in a
 * block, for one kind of byte, where a stretch or the count ends, so the
 * long strings below hold every kind of byte at every offset, and every
 * difference, end and count is tried on both sides of every boundary. */
enum {
  kEntryPositions = 4,
  kInFrame = 64,
  kFirstStretch = 32,
  kLongestStretch = 4096,
  kRounds = 8, /* stretches from the first to the longest */
  kLong = 8448,
  kWindow = 12 /* positions tried on either side of a boundary */
};
static unsigned char long1[kLong + 1], long2[kLong + 1];

/* Bytes of every kind, in both cases, of both parities, and above 0x7F. An
 * odd count, so that a step of 11 a position puts each one at every offset
 * in a block and every place in a stretch. */
static const unsigned char kinds[] = {
    'a', 'b', 'C', 'D', '0', '1', ' ', '!', '~', '_', 'y', 'Z', 'x', 'W', 0x80,
    0x81, 0xC9, 0xCA, 0xFE, 0xFF, 'm', 'N', '[', '@', '5', '?', 'e', 'F', 'A'};
enum { kKinds = sizeof kinds };

static int folded(unsigned char byte) { return __ctype_tolower[byte] & 0xFF; }

/* A byte other than `byte` that folds alike under the map in force, or 0. */
static unsigned char alike(unsigned char byte, size_t choice) {
  int other, found = 0;
  for (other = 0; other < 256; ++other)
    if (other != byte && folded((unsigned char)other) == folded(byte) && found++ == (int)(choice % 2))
      return (unsigned char)other;
  for (other = 0; other < 256; ++other)
    if (other != byte && folded((unsigned char)other) == folded(byte)) return (unsigned char)other;
  return 0;
}

/* The byte of kind `k` on, skipping those the map folds to 0. */
static unsigned char kind_at(size_t k) {
  size_t i;
  for (i = 0; i < kKinds; ++i) {
    const unsigned char byte = kinds[(k + i) % kKinds];
    if (folded(byte) != 0) return byte;
  }
  return 'a';
}

/* A byte at `position` that folds other than `byte`, of a kind that varies
 * with the position. */
static unsigned char unlike(unsigned char byte, size_t position) {
  size_t i;
  for (i = 0; i < kKinds; ++i) {
    const unsigned char other = kind_at(position * 5 + i);
    if (folded(other) != folded(byte)) return other;
  }
  return (unsigned char)(byte ^ 1);
}

/* Both long strings alike over kLong positions, then ended. Where
 * `stops` is 0 the second differs from the first in raw bytes, folding
 * alike, wherever the byte has a partner (one position in two or three);
 * otherwise only at the raw stops in stops[0..kRounds-1]. */
static void fill_long(size_t phase, const size_t *stops) {
  size_t i, r = 0;
  for (i = 0; i < kLong; ++i) {
    unsigned char partner;
    long1[i] = long2[i] = kind_at(i * 11 + phase);
    if (stops ? r < kRounds && i == stops[r] : (i * 7 + phase) % 5 < 2) {
      partner = alike(long1[i], i / 3 + phase);
      if (stops && partner == 0) {
        /* A raw stop needs a byte that has a partner: a letter. */
        long1[i] = long2[i] = (unsigned char)('a' + i % 26 == 'k' ? 'j' : 'a' + i % 26);
        partner = alike(long1[i], i);
      }
      if (partner) long2[i] = partner;
      if (stops) ++r;
    }
  }
  long1[kLong] = long2[kLong] = 0;
}

/* A nonzero byte the map in force folds to 0, or 0. */
static unsigned char ender(void) {
  int byte;
  for (byte = 1; byte < 256; ++byte)
    if (folded((unsigned char)byte) == 0) return (unsigned char)byte;
  return 0;
}

/* The first string ends at `at` with `end`, the second has `against`
 * there, and the position after differs, so that a walk that goes on past
 * the end shows; with no bound and with a count that ends a few positions
 * on. */
static void ends_at(size_t at, unsigned char end, unsigned char against, const char *what) {
  const unsigned char first = long1[at], second = long2[at], next = long2[at + 1];
  long1[at] = end;
  long2[at] = against;
  long2[at + 1] = unlike(long1[at + 1], at);
  check((const char *)long1, (const char *)long2, SIZE_MAX, what);
  check((const char *)long1, (const char *)long2, at + 2 + at % 7, what);
  long1[at] = first;
  long2[at] = second;
  long2[at + 1] = next;
}

/* Everything that can happen at `at`: the count used up just before it or
 * at it, a difference, either string ending, both ending, and the first
 * ending with a nonzero byte that folds to 0 where the map has one. */
static void events_at(size_t at) {
  const char *s1 = (const char *)long1, *s2 = (const char *)long2;
  const unsigned char first = long1[at], second = long2[at], zero = ender();
  long2[at] = unlike(first, at);
  check(s1, s2, at, "long: count used up before a difference");
  check(s1, s2, at + 1, "long: count used up at a difference");
  check(s1, s2, SIZE_MAX, "long: a difference");
  check(s2, s1, SIZE_MAX, "long: a difference, swapped");
  long2[at] = second;
  ends_at(at, 0, second, "long: the first string ends");
  ends_at(at, 0, 0, "long: both end");
  ends_at(at, first, 0, "long: the second string ends");
  if (zero) {
    ends_at(at, zero, 0, "long: the first string ends in a byte folding to 0");
    ends_at(at, zero, zero, "long: both end in a byte folding to 0");
  }
}

static void window(size_t boundary) {
  size_t at;
  for (at = boundary > kWindow ? boundary - kWindow : 0; at <= boundary + kWindow && at < kLong; ++at)
    events_at(at);
}

/* Raw bytes that agree but at one stop after each folded stretch, so that
 * the call goes through every stretch length, the raw blocks before each
 * stop a few blocks long, and each stop at another offset in its block.
 * Every boundary is tried: the entry's, the in-frame loop's, and each
 * stretch's end and raw stop. */
static void long_same_case(size_t phase) {
  size_t stops[kRounds], start = kEntryPositions, stretch = kFirstStretch, r;
  for (r = 0; r < kRounds; ++r) {
    const size_t end = start + stretch;
    stops[r] = end + 16 + (r * 3 + phase) % 8;
    start = stops[r] + 1;
    if (stretch < kLongestStretch) stretch *= 2;
  }
  fill_long(phase, stops);
  check((const char *)long1, (const char *)long2, SIZE_MAX, "long: alike");
  window(kEntryPositions);
  window(kEntryPositions + kInFrame);
  for (start = kEntryPositions, stretch = kFirstStretch, r = 0; r < kRounds; ++r) {
    window(start + stretch);
    window(stops[r]);
    start = stops[r] + 1;
    if (stretch < kLongestStretch) stretch *= 2;
  }
  window(kLong);
}

/* Raw bytes that differ one position in two or three, so that raw blocks
 * stop at once and each folded stretch starts a few positions after the
 * last: every position of the first few stretches is tried. */
static void long_mixed_case(size_t phase) {
  size_t at;
  fill_long(phase, NULL);
  for (at = 0; at < 1100; ++at) events_at(at);
}

static void run_all(void) {
  const size_t positions[] = {0, 5, 16, 21, 77, 100};
  size_t i;
  for (i = 0; i < sizeof positions / sizeof positions[0]; ++i) every_byte_pair(positions[i]);
  a_difference_everywhere(kMixedCase);
  a_difference_everywhere(kSameCase);
  for (i = 0; i < 2; ++i) {
    long_same_case(i * 5);
    long_mixed_case(i * 3);
  }
}

int main(void) {
  size_t i;
  int byte;
  for (byte = 0; byte < 256; ++byte) {
    c_locale[byte] = byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
    /* High bits in every entry, in patterns that differ from entry to entry
     * (one byte of them 0 in some), 'k' ending a string, '?' folding with
     * '!'. */
    odd_map[byte] = (int32_t)(((uint32_t)byte * 0x9E3779B1u + 0x5A5A5A5Au) & 0xFFFFFF00u) |
                    (byte == 'k' ? 0 : byte == '?' ? '!' : c_locale[byte]);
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
