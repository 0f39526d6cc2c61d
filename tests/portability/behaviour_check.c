/* SPDX-License-Identifier: MIT */
/* Every result of the routine, for an object built outside the project's own
 * build: the documented cases, every pair of bytes at each kind of position
 * (the first ones, inside an unrolled block, past the first stretches), a
 * difference at every position of strings up to a few hundred bytes, long
 * strings of every kind of byte whose differences, ends and counts cross
 * every boundary of the long path's blocks and stretches, and a map that
 * carries bits above the low eight and folds a nonzero byte to 0. Then
 * short and long calls again through a trampoline that enters the routine
 * with chosen words in every register, as any caller may leave them, and
 * holds it to the registers and the stack pointer it must give back.
 * Checked against a byte-at-a-time model. Defines the map pointer itself, so
 * it links the routine's object alone. Exits 1 after the last check if any
 * result was wrong.
 *
 * The system's <strings.h> comes first, so its declaration of strncasecmp,
 * which takes the arguments as non-null, is the one in force; equal
 * addresses that lead nowhere must still answer 0. Built with -fno-builtin,
 * so that every call is made. */
#define _DEFAULT_SOURCE
#include <strings.h>

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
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

/* A caller may leave any word in any register at the call, and a compiled
 * caller leaves whatever its own code last put there: in these checks' own
 * calls that happens to be a pointer or a count, which can hide a read of a
 * register the routine never set. So a trampoline, in assembly, makes the
 * call with chosen words in %eax, %ecx, %edx, %ebx, %esi, %edi and %ebp,
 * and records what the call leaves in the four registers a function keeps
 * for its caller and in the stack pointer. It is a function of its own,
 * with its own unwind rules, rather than an asm statement inside one:
 * inside a compiled function a changed %esp or %ebp would leave that
 * function's unwind rules wrong at the call, and %ebx may be its GOT
 * pointer and %ebp its frame pointer, which no clobber list can take.
 *
 * The trampoline takes nothing on the stack: the call's words sit in
 * register_frame, found from the program counter, since after the call no
 * register and not the stack pointer can be trusted to find them. The
 * byte offsets below are the ones its assembly names. */
#define RC_EAX 0
#define RC_ECX 4
#define RC_EDX 8
#define RC_EBX 12
#define RC_ESI 16
#define RC_EDI 20
#define RC_EBP 24
#define RC_S1 28
#define RC_S2 32
#define RC_COUNT 36
#define RC_EBX_AFTER 40
#define RC_ESI_AFTER 44
#define RC_EDI_AFTER 48
#define RC_EBP_AFTER 52
#define RC_STACK_BEFORE 56
#define RC_STACK_AFTER 60
#define RC_WORDS 16
#define AS_TEXT_(x) #x
#define AS_TEXT(x) AS_TEXT_(x)
#define RC_AT(offset) AS_TEXT(offset) "(%ecx)"

/* Where the calls are built with a calling-convention flag (-mregparm,
 * -mrtd), convention_call.h is forced ahead of this file and the routine
 * must be called as a caller built with that flag calls it: the trampoline
 * then enters convention_call.c's psABI entry, whose call of the routine
 * is the flag's. The words the trampoline leaves in the registers reach
 * the routine wherever that entry does not set them itself. */
#ifdef STRNCASE_CONVENTION_CALL_H
#define RC_CALLEE "strncase_convention_reserved"
#else
#define RC_CALLEE "__strncasecmp"
#endif
/* A build with indirect-branch tracking claims it for this file too. */
#if defined(__CET__) && (__CET__ & 1)
#define RC_LANDING_PAD "endbr32\n\t"
#else
#define RC_LANDING_PAD ""
#endif

uint32_t register_frame[RC_WORDS] __attribute__((visibility("hidden")));
int register_call(void) __attribute__((visibility("hidden"), cdecl, regparm(0)));

/* The program counter from a thunk that returns (and not from a call that
 * is popped), so that a shadow stack stays in step; the callee's address by
 * a direct call, never through the PLT, which would take %ebx as the GOT
 * pointer. */
__asm__(".pushsection .text\n\t"
        ".p2align 4\n\t"
        ".globl register_call\n\t"
        ".hidden register_call\n\t"
        ".type register_call, @function\n"
        "register_call:\n\t"
        ".cfi_startproc\n\t"
        RC_LANDING_PAD
        "pushl %ebp\n\t"
        ".cfi_adjust_cfa_offset 4\n\t"
        ".cfi_rel_offset %ebp, 0\n\t"
        "pushl %edi\n\t"
        ".cfi_adjust_cfa_offset 4\n\t"
        ".cfi_rel_offset %edi, 0\n\t"
        "pushl %esi\n\t"
        ".cfi_adjust_cfa_offset 4\n\t"
        ".cfi_rel_offset %esi, 0\n\t"
        "pushl %ebx\n\t"
        ".cfi_adjust_cfa_offset 4\n\t"
        ".cfi_rel_offset %ebx, 0\n\t"
        "call register_call_pc\n\t"
        "addl $_GLOBAL_OFFSET_TABLE_, %ecx\n\t"
        "leal register_frame@GOTOFF(%ecx), %ecx\n\t"
        "pushl " RC_AT(RC_COUNT) "\n\t"
        ".cfi_adjust_cfa_offset 4\n\t"
        "pushl " RC_AT(RC_S2) "\n\t"
        ".cfi_adjust_cfa_offset 4\n\t"
        "pushl " RC_AT(RC_S1) "\n\t"
        ".cfi_adjust_cfa_offset 4\n\t"
        "movl %esp, " RC_AT(RC_STACK_BEFORE) "\n\t"
        "movl " RC_AT(RC_EAX) ", %eax\n\t"
        "movl " RC_AT(RC_EDX) ", %edx\n\t"
        "movl " RC_AT(RC_EBX) ", %ebx\n\t"
        "movl " RC_AT(RC_ESI) ", %esi\n\t"
        "movl " RC_AT(RC_EDI) ", %edi\n\t"
        "movl " RC_AT(RC_EBP) ", %ebp\n\t"
        "movl " RC_AT(RC_ECX) ", %ecx\n\t"
        "call " RC_CALLEE "\n\t"
        /* %eax holds the answer; %ecx and %edx are the call's to spoil. The
         * thunk's return address goes just below the stack pointer, over
         * the argument slots or below them. */
        "call register_call_pc\n\t"
        "addl $_GLOBAL_OFFSET_TABLE_, %ecx\n\t"
        "leal register_frame@GOTOFF(%ecx), %ecx\n\t"
        "movl %ebx, " RC_AT(RC_EBX_AFTER) "\n\t"
        "movl %esi, " RC_AT(RC_ESI_AFTER) "\n\t"
        "movl %edi, " RC_AT(RC_EDI_AFTER) "\n\t"
        "movl %ebp, " RC_AT(RC_EBP_AFTER) "\n\t"
        "movl %esp, " RC_AT(RC_STACK_AFTER) "\n\t"
        /* Back to the frame as it was before the call, whatever the call
         * did to the stack pointer, so that the caller's registers are
         * restored from where they were saved. */
        "movl " RC_AT(RC_STACK_BEFORE) ", %esp\n\t"
        "addl $12, %esp\n\t"
        ".cfi_adjust_cfa_offset -12\n\t"
        "popl %ebx\n\t"
        ".cfi_adjust_cfa_offset -4\n\t"
        ".cfi_restore %ebx\n\t"
        "popl %esi\n\t"
        ".cfi_adjust_cfa_offset -4\n\t"
        ".cfi_restore %esi\n\t"
        "popl %edi\n\t"
        ".cfi_adjust_cfa_offset -4\n\t"
        ".cfi_restore %edi\n\t"
        "popl %ebp\n\t"
        ".cfi_adjust_cfa_offset -4\n\t"
        ".cfi_restore %ebp\n\t"
        "ret\n\t"
        ".cfi_endproc\n\t"
        ".size register_call, .-register_call\n\t"
        ".type register_call_pc, @function\n"
        "register_call_pc:\n\t"
        ".cfi_startproc\n\t"
        "movl (%esp), %ecx\n\t"
        "ret\n\t"
        ".cfi_endproc\n\t"
        ".size register_call_pc, .-register_call_pc\n\t"
        ".popsection");

/* The words the trampoline leaves in the registers for the calls that
 * follow, %eax to %ebp, or none for plain calls. */
static const uint32_t *call_registers;
static const char *call_registers_name;

static int call_routine(const char *s1, const char *s2, size_t n, const char *what) {
  static const char *const saved_names[] = {"%ebx", "%esi", "%edi", "%ebp"};
  int got, i;
  if (!call_registers) return __strncasecmp(s1, s2, n);
  for (i = 0; i < 7; ++i) register_frame[RC_EAX / 4 + i] = call_registers[i];
  register_frame[RC_S1 / 4] = (uint32_t)(uintptr_t)s1;
  register_frame[RC_S2 / 4] = (uint32_t)(uintptr_t)s2;
  register_frame[RC_COUNT / 4] = (uint32_t)n;
  got = register_call();
  for (i = 0; i < 4; ++i) {
    const uint32_t before = register_frame[RC_EBX / 4 + i], after = register_frame[RC_EBX_AFTER / 4 + i];
    if (before != after && failures++ < 10)
      fprintf(stderr, "%s, %s: count %zu: %s came back 0x%08lx, the caller left 0x%08lx\n",
              call_registers_name, what, n, saved_names[i], (unsigned long)after,
              (unsigned long)before);
  }
  if (register_frame[RC_STACK_AFTER / 4] != register_frame[RC_STACK_BEFORE / 4] && failures++ < 10)
    fprintf(stderr, "%s, %s: count %zu: the stack pointer came back moved by %ld bytes\n",
            call_registers_name, what, n,
            (long)(int32_t)(register_frame[RC_STACK_AFTER / 4] - register_frame[RC_STACK_BEFORE / 4]));
  return got;
}

static void check(const char *s1, const char *s2, size_t n, const char *what) {
  const int expected = model((const unsigned char *)s1, (const unsigned char *)s2, n);
  const int got = call_routine(s1, s2, n, what);
  if (got != expected && failures++ < 10)
    fprintf(stderr, "%s%s%s: count %zu: got %d, expected %d\n",
            call_registers ? call_registers_name : "", call_registers ? ", " : "", what, n, got,
            expected);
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

static void window(size_t boundary, size_t width) {
  size_t at;
  for (at = boundary > width ? boundary - width : 0; at <= boundary + width && at < kLong; ++at)
    events_at(at);
}

/* Raw bytes that agree but at one stop after each folded stretch, so that
 * the call goes through every stretch length, the raw blocks before each
 * stop a few blocks long, and each stop at another offset in its block.
 * Every boundary is tried: the entry's, the in-frame loop's, and each
 * stretch's end and raw stop. */
static void long_same_case(size_t phase, size_t width) {
  size_t stops[kRounds], start = kEntryPositions, stretch = kFirstStretch, r;
  for (r = 0; r < kRounds; ++r) {
    const size_t end = start + stretch;
    stops[r] = end + 16 + (r * 3 + phase) % 8;
    start = stops[r] + 1;
    if (stretch < kLongestStretch) stretch *= 2;
  }
  fill_long(phase, stops);
  check((const char *)long1, (const char *)long2, SIZE_MAX, "long: alike");
  window(kEntryPositions, width);
  window(kEntryPositions + kInFrame, width);
  for (start = kEntryPositions, stretch = kFirstStretch, r = 0; r < kRounds; ++r) {
    window(start + stretch, width);
    window(stops[r], width);
    start = stops[r] + 1;
    if (stretch < kLongestStretch) stretch *= 2;
  }
  window(kLong, width);
}

/* Raw bytes that differ one position in two or three, so that raw blocks
 * stop at once and each folded stretch starts a few positions after the
 * last: every position of the first few stretches is tried. */
static void long_mixed_case(size_t phase, size_t step) {
  size_t at;
  fill_long(phase, NULL);
  for (at = 0; at < 1100; at += step) events_at(at);
}

static void run_all(void) {
  const size_t positions[] = {0, 5, 16, 21, 77, 100};
  size_t i;
  for (i = 0; i < sizeof positions / sizeof positions[0]; ++i) every_byte_pair(positions[i]);
  a_difference_everywhere(kMixedCase);
  a_difference_everywhere(kSameCase);
  for (i = 0; i < 2; ++i) {
    long_same_case(i * 5, kWindow);
    long_mixed_case(i * 3, 1);
  }
}

/* Words a caller may leave in a register: none, one, small counts on both
 * sides of a block and of the first stretch, the extremes of the signed
 * and unsigned ranges, and a few without a pattern. */
static const uint32_t register_words[] = {
    0,          1,          7,          8,          0x1F,       0x20,       0x21,      0x40,
    0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0x9E3779B9, 0x2545F491, 0xC2B2AE35, 0x165667B1};
enum { kRegisterWords = sizeof register_words / sizeof register_words[0] };

/* The words of register set `set` (the first kRegisterWords: one word in
 * every register; the rest: each register a word of its own) made the
 * ones the calls that follow find. */
static uint32_t set_words[7];
static char set_name[160];

static void use_register_set(size_t set) {
  size_t r;
  for (r = 0; r < 7; ++r)
    set_words[r] = register_words[set < kRegisterWords ? set : (set + r) % kRegisterWords];
  if (set < kRegisterWords)
    snprintf(set_name, sizeof set_name, "called with 0x%08lx in every register",
             (unsigned long)set_words[0]);
  else
    snprintf(set_name, sizeof set_name,
             "called with %%eax 0x%08lx %%ecx 0x%08lx %%edx 0x%08lx %%ebx 0x%08lx "
             "%%esi 0x%08lx %%edi 0x%08lx %%ebp 0x%08lx",
             (unsigned long)set_words[0], (unsigned long)set_words[1], (unsigned long)set_words[2],
             (unsigned long)set_words[3], (unsigned long)set_words[4], (unsigned long)set_words[5],
             (unsigned long)set_words[6]);
  call_registers = set_words;
  call_registers_name = set_name;
}

/* Calls of every kind again, fewer of each, for every register set: ends
 * and differences at each of the entry's positions and of its in-frame
 * loop and just past them; long calls with events on every boundary of the
 * stretches and raw stops (each set another phase, so another offset in a
 * block); and every few positions of mixed-case text, whose strings are
 * made once for all the sets, as making them is the slow part. */
static void run_from_registers(void) {
  enum { kSets = 2 * kRegisterWords };
  size_t set, length, at;
  for (set = 0; set < kSets; ++set) {
    use_register_set(set);
    for (length = 0; length <= kEntryPositions + kInFrame + 4; ++length) {
      fill(length, kMixedCase);
      check(first, second, SIZE_MAX, "short: alike");
      second[length] = 'q';
      check(first, second, length + 1, "short: the second string goes on");
      check(first, second, length, "short: the count ends with the first string");
    }
    long_same_case(set % 8, 0);
  }
  call_registers = NULL;
  fill_long(1, NULL);
  for (set = 0; set < kSets; ++set) {
    use_register_set(set);
    for (at = set % 37; at < 1100; at += 37) events_at(at);
  }
  call_registers = NULL;
}

/* A call that never returns would hold up whatever runs this check for
 * good. The limit is CPU time, far above the check's (well under a second
 * natively, a few seconds under an emulator), so that a loaded machine or a
 * debugger's stops do not count against it. */
#define CHECK_CPU_SECONDS 120

static void out_of_time(int signal_number) {
  static const char message[] =
      "the behaviour check is still running after " AS_TEXT(CHECK_CPU_SECONDS)
      " s of CPU time: a call that does not end\n";
  (void)signal_number;
  if (write(2, message, sizeof message - 1) < 0) _exit(1);
  _exit(1);
}

int main(void) {
  size_t i;
  int byte;
  {
    struct itimerval limit;
    memset(&limit, 0, sizeof limit);
    limit.it_value.tv_sec = CHECK_CPU_SECONDS;
    if (signal(SIGVTALRM, out_of_time) == SIG_ERR || setitimer(ITIMER_VIRTUAL, &limit, NULL) != 0) {
      perror("the check's time limit");
      return 1;
    }
  }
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
  /* Last, once every instruction of the routine has run from the compiled
   * callers above: the backtrace test stops at each instruction's first
   * run only, and wants the routine's caller to be a function with debug
   * information, which the trampoline is not. */
  __ctype_tolower = c_locale;
  run_from_registers();
  __ctype_tolower = odd_map;
  run_from_registers();
  if (failures)
    fprintf(stderr, "%d wrong results (an answer, a saved register or the stack pointer)\n",
            failures);
  return failures != 0;
}
