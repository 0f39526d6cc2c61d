// SPDX-License-Identifier: MIT
// Bounded case-insensitive comparison of two byte strings.
//
// The work per position is four loads: a byte of each string and the map
// entry of each. The code below is shaped so that little else happens:
//
//  - Each string is read one byte per position, in one pass, and nothing past
//    the position that decides the result is read; callers rely on that to
//    compare strings that end against an unmapped page.
//  - Both strings are addressed from one cursor and a fixed distance, so one
//    register walks both, and long stretches are unrolled so that the count
//    costs one test per block instead of one per position.
//  - A folded position takes seven instructions: the two bytes, the first
//    entry, its zero test, and one subtract of the second entry from it in
//    memory, whose flags give both the difference test and the sign of the
//    answer (STRNCASE_FOLDED_POSITION below).
//  - Where the raw bytes agree their folded forms agree too, so only the
//    first string's entry is needed for the end test: three loads, not four.
//    Whether bytes agree is data the branch predictor cannot learn in text of
//    mixed case, so the raw stretch is tried only after a folded stretch, and
//    each folded stretch is twice as long as the one before.
//
// Two forms, chosen in internal/form.h:
//  - the assembly form (GCC and Clang alike): the entry and the short path
//    in assembly at the end of this file, the long path (compare_long) in
//    C++ around the folded runs' assembly and the raw blocks;
//  - the plain form (the size-first build, and compilers without GNU inline
//    assembly): one position at a time in plain C++, for the least code.
//
// Addresses are carried as integers: a count larger than the string is legal,
// and the end of a block computed from it may wrap past the top of the
// address space, which integer arithmetic does exactly and pointer arithmetic
// does not promise.

#if !defined(__i386__)
#error "strncase.cpp is written for 32-bit x86 (i386) only"
#endif

#include "strncase.h"
#include "strncase_runtime.h"

#include "internal/alias.h"
#include "internal/attributes.h"
#include "internal/form.h"

namespace {

using Byte = unsigned char;
using Address = __UINTPTR_TYPE__;
using Size = __SIZE_TYPE__;

// The map's entries are 32 bits wide but only the low byte is the folded
// form; on this little-endian target that byte is the entry's first, so one
// byte load both reads the entry and drops the bits above it.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
unsigned fold(const Byte *map, unsigned byte) noexcept {
  return map[byte * sizeof(*__ctype_tolower)];
}

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int difference(unsigned f1, unsigned f2) noexcept {
  return static_cast<int>(f1) - static_cast<int>(f2);
}

}  // namespace

#if STRNCASE_ASSEMBLY_FORM

namespace {

static_assert(sizeof(*__ctype_tolower) == 4, "the assembly scales a byte by 4 to its entry");

// The first positions of every call are compared in the entry itself: most
// calls are decided there, the most at the first byte.
constexpr Size kEntryPositions = 4;
// Calls with fewer than this many positions left after the entry's are
// compared one position at a time, in the entry's own frame: the loop
// keeps pace with the blocks for as long as the long path's call and saved
// registers are not yet paid back, and in text of mixed case a raw attempt
// costs a mispredicted branch, more than a call of a few dozen positions
// could gain from it.
constexpr Size kHeadPositions = 64;
// Positions per unrolled block.
constexpr Size kBlock = 8;
// Folded stretches grow from the first length to the longest, so text of
// mixed case pays for a failed raw attempt only now and then; the first is
// short, so that same-case text soon reaches the raw blocks.
constexpr Size kFirstFoldedStretch = 32;
constexpr Size kLongestFoldedStretch = 4096;
// The answer of a folded position never lies outside -255..255.
constexpr int kAllAgree = -1000;

static_assert(kFirstFoldedStretch % kBlock == 0 && kLongestFoldedStretch % kBlock == 0,
              "a folded stretch is whole blocks");
static_assert(kHeadPositions >= kBlock, "a long call holds at least one block");

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
Size whole_blocks(Size positions) noexcept {
  return positions & ~(kBlock - 1);
}

// The folded position, the one piece of hand-shaped code that every run of
// positions shares: the entry's assembly spells its registers out, the runs
// below name their operands. Both bytes are loaded before either test, the
// first before the second, which the in-order and narrow cores need to start
// the first entry's load early. f1 and the first byte share one register,
// so that no compiler gives the byte a register of its own or copies f1 on
// every position; it must be %eax, for cwtl in the answer below.
//
// The step after the loads is one 8-bit subtract with the second entry's
// low byte f2 read from memory by the subtract itself; its flags give both
// the difference test and the sign. The difference byte (f1 - f2 modulo
// 256) is the answer once the borrow, set when f1 < f2, takes 256 off it.
// No compiler emits that from C++: each keeps f2 in a register for the exit,
// one load more a position. Where the position agrees, the subtract has left
// 0 in %eax, the answer of a call that ends at that position.
//
// `branch` ends the position: in a run, "jnz <exit>", so that agreement
// falls through to the next position; at a call's first position, which
// decides most calls, "jz <next>", so that a difference falls through to
// its answer and the return.
#define STRNCASE_FOLDED_POSITION(first, second, f1, f1_low, c2, map, first_ends, branch) \
  "movzbl " first ", " f1 "\n\t"                                               \
  "movzbl " second ", " c2 "\n\t"                                              \
  "movzbl (" map "," f1 ",4), " f1 "\n\t"                                      \
  "testl " f1 ", " f1 "\n\t"                                                   \
  "jz " first_ends "\n\t"                                                      \
  "subb (" map "," c2 ",4), " f1_low "\n\t" /* borrow when f1 < f2 */        \
  branch "\n\t"

// The answer after a position that differs, in %eax, from the difference
// byte in its low byte and the borrow, which must not have been touched
// since the subtract: 0, or all ones on a borrow, above the byte, then
// sign-extended (byte - 256 * borrow).
#define STRNCASE_DIFFERENCE_ANSWER(f1_high)                                    \
  "sbb " f1_high ", " f1_high "\n\t"                                           \
  "cwtl\n\t"

// The answer where the first string ends: 0 - f2.
#define STRNCASE_FIRST_ENDS_ANSWER(map, c2, answer)                            \
  "movzbl (" map "," c2 ",4), " answer "\n\t"                                  \
  "negl " answer "\n\t"

// The exits of a run of positions, after its last jump, in the operands
// that the runs below name alike: 2 where the first string ends, 3 after a
// difference, each with its answer in %[answer], left by falling through
// the statement's end (4).
#define STRNCASE_RUN_EXITS                                                     \
  "2:\n\t"                                                                     \
  STRNCASE_FIRST_ENDS_ANSWER("%[map]", "%[c2]", "%[answer]")                   \
  "jmp 4f\n"                                                                   \
  "3:\n\t"                                                                     \
  STRNCASE_DIFFERENCE_ANSWER("%h[answer]")                                     \
  "4:"

// The runs below, each one asm statement with its exits inside it: a
// difference exit must read the borrow before anything the compiler places
// touches the flags. Each leaves by falling through its end, so the exits
// lie inside the function, under the unwind entry's rule for that point of
// it, which is right for them too: no instruction of a run moves the stack
// pointer. Each declares "memory": it reads bytes of the strings and entries
// of the map that no operand names. An end may be in memory, so that a
// build with fewer registers to spare (-O0 keeps its frame pointer) still
// finds the registers each needs. .Lstrncase_position, an assembler symbol
// that names no code, counts the positions of a block for their
// displacements.

// Compares the folded positions from cursor to end one at a time: the last
// few positions of a long call.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int compare_each(Address cursor, Address end, Address distance,
                 const Byte *map) noexcept {
  // Tested at the bottom: one branch a position for the count, not two.
  if (cursor == end) return 0;
  int answer;
  unsigned c2;
  asm("1:\n\t"
      STRNCASE_FOLDED_POSITION("(%[cursor])", "(%[cursor],%[distance])", "%[answer]",
                               "%b[answer]", "%[c2]", "%[map]", "2f", "jnz 3f")
      "add $1, %[cursor]\n\t"
      "cmp %[cursor], %[end]\n\t"
      "jne 1b\n\t"
      "jmp 4f\n"  // every position agreed: the last subtract left 0
      STRNCASE_RUN_EXITS
      : [answer] "=&a"(answer), [c2] "=&r"(c2), [cursor] "+r"(cursor)
      : [end] "rm"(end), [distance] "r"(distance), [map] "r"(map)
      : "cc", "memory");
  return answer;
}

// Folds whole blocks from cursor to end, at least one; kAllAgree when none
// decides. Inside the long path, its loop still has the six registers it
// needs: what the path keeps between stretches waits on the stack, and a
// stretch costs no call and no save of registers of its own.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int compare_folded_blocks(Address cursor, Address end, Address distance,
                          const Byte *map) noexcept {
  int answer;
  unsigned c2;
  asm("1:\n\t"
      ".set .Lstrncase_position, 0\n\t"
      ".rept %c[block]\n\t"
      STRNCASE_FOLDED_POSITION(".Lstrncase_position(%[cursor])",
                               ".Lstrncase_position(%[cursor],%[distance])", "%[answer]",
                               "%b[answer]", "%[c2]", "%[map]", "2f", "jnz 3f")
      ".set .Lstrncase_position, .Lstrncase_position + 1\n\t"
      ".endr\n\t"
      "add %[block], %[cursor]\n\t"
      "cmp %[cursor], %[end]\n\t"
      "jne 1b\n\t"
      "movl %[all_agree], %[answer]\n\t"
      "jmp 4f\n"
      STRNCASE_RUN_EXITS
      : [answer] "=&a"(answer), [c2] "=&r"(c2), [cursor] "+r"(cursor)
      : [end] "rm"(end), [distance] "r"(distance), [map] "r"(map),
        [block] "i"(kBlock), [all_agree] "i"(kAllAgree)
      : "cc", "memory");
  return answer;
}

// Compares raw bytes over whole blocks from cursor to end, none or more,
// and returns where
// it stopped: the first position whose raw bytes differ or agree on the
// first string's end, with its bytes in c1 and c2, or end. Bytes that
// differ may still fold alike, so they leave with both bytes in hand:
// neither is read again. Where they agree, the first byte's entry is tested
// in place, with no register to hold it: three loads a position. Each
// position leaves through a step of its own that names its offset, after
// the loop, out of its way; in C++ the compilers either do that exit work
// inside the block or reload the map on every position where registers are
// short.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
Address compare_raw_blocks(Address cursor, Address end,
                           Address distance, const Byte *map,
                           unsigned &c1, unsigned &c2) noexcept {
  static_assert(kBlock == 8, "the raw block's assembly names eight positions");
  if (cursor == end) return end;
  asm("1:\n\t"
      ".irp at, 0, 1, 2, 3, 4, 5, 6, 7\n\t"
      "movzbl \\at(%[cursor]), %[c1]\n\t"
      "movzbl \\at(%[cursor],%[distance]), %[c2]\n\t"
      "cmpl %[c2], %[c1]\n\t"
      "jne .Lstrncase_raw_stop%=_\\at\n\t"
      "cmpb $0, (%[map],%[c1],4)\n\t"
      "je .Lstrncase_raw_stop%=_\\at\n\t"
      ".endr\n\t"
      "add %[block], %[cursor]\n\t"
      "cmp %[cursor], %[end]\n\t"
      "jne 1b\n\t"
      "jmp 2f\n\t"
      ".irp at, 0, 1, 2, 3, 4, 5, 6, 7\n"
      ".Lstrncase_raw_stop%=_\\at:\n\t"
      ".if \\at\n\t"
      "add $\\at, %[cursor]\n\t"
      ".endif\n\t"
      "jmp 2f\n\t"
      ".endr\n"
      "2:"
      : [c1] "=&r"(c1), [c2] "=&r"(c2), [cursor] "+r"(cursor)
      : [end] "rm"(end), [distance] "r"(distance), [map] "r"(map),
        [block] "i"(kBlock)
      : "cc", "memory");
  return cursor;
}

// Everything of a long call after the entry's positions: folded and raw
// stretches in turn, then the last positions one at a time. The entry
// jumps here by this name, with the first three arguments in %eax, %edx
// and %ecx and the map in the first argument's slot; the convention is
// spelled out, so that no flag of the build changes it under the entry.
STRNCASE_SELF_CONTAINED __attribute__((noinline, used, regparm(3)))
int compare_long(Address first, Address distance, Size left, const Byte *map) noexcept
    asm("strncase_compare_long");

int compare_long(Address first, Address distance,
                 Size left, const Byte *map) noexcept {
  // The end of the call's positions rather than a count of what is left,
  // so that the raw loop leaves one register more for its own end.
  const Address last = first + left;
  Size folded_stretch = kFirstFoldedStretch;
  for (;;) {
    // At least a block remains here, so the stretch holds at least one.
    const Size remaining = last - first;
    const Size folded = whole_blocks(remaining < folded_stretch ? remaining : folded_stretch);
    const int answer = compare_folded_blocks(first, first + folded, distance, map);
    if (answer != kAllAgree) return answer;
    first += folded;
    if (folded_stretch < kLongestFoldedStretch) folded_stretch *= 2;

    const Address raw_end = first + whole_blocks(last - first);
    unsigned c1, c2;
    first = compare_raw_blocks(first, raw_end, distance, map, c1, c2);
    if (first == raw_end) break;
    // Agreeing raw bytes stop only at the first string's end.
    if (c1 == c2) return 0;
    const unsigned f1 = fold(map, c1), f2 = fold(map, c2);
    if (f1 == 0 || f1 != f2) return difference(f1, f2);
    if (last - ++first < kBlock) break;
  }
  return compare_each(first, last, distance, map);
}

}  // namespace

static_assert(kEntryPositions == 4 && kHeadPositions == 64,
              "the entry's assembly below is written for these counts");

// Control-flow protection, as the build asks for it (-fcf-protection): with
// indirect-branch tracking the entry, which callers reach through the PLT
// or a function pointer, opens with a landing pad; with a shadow stack the
// program counter comes from a call that returns (a thunk), as a call that
// is popped would leave the shadow stack one return out of step.
#if defined(__CET__) && (__CET__ & 1)
#define STRNCASE_LANDING_PAD "endbr32\n\t"
#else
#define STRNCASE_LANDING_PAD ""
#endif
#if defined(__CET__) && (__CET__ & 2)
#define STRNCASE_GOT_INTO_EDX                                                  \
  "call .Lstrncase_program_counter\n\t"                                        \
  "addl $_GLOBAL_OFFSET_TABLE_, %edx\n\t"
// Inside the entry's range, after its last jump, with the return address
// of its own call on the stack.
#define STRNCASE_PROGRAM_COUNTER_THUNK                                         \
  ".cfi_def_cfa_offset 8\n"                                                    \
  ".Lstrncase_program_counter:\n\t"                                            \
  "movl (%esp), %edx\n\t"                                                      \
  "ret\n\t"
#else
// A call to the next instruction and a pop, not a thunk: the return-address
// predictor of the cores measured takes no note of a call that goes nowhere
// (docs/design.md), and a thunk is a return more to predict and two jumps
// more to fetch.
#define STRNCASE_GOT_INTO_EDX                                                  \
  "call .Lstrncase_here\n\t"                                                   \
  ".cfi_def_cfa_offset 8\n"                                                    \
  ".Lstrncase_here:\n\t"                                                       \
  "popl %edx\n\t"                                                              \
  ".cfi_def_cfa_offset 4\n\t"                                                 \
  "addl $_GLOBAL_OFFSET_TABLE_+(.-.Lstrncase_here), %edx\n\t"
#define STRNCASE_PROGRAM_COUNTER_THUNK ""
#endif

// The entry and the short path, in assembly. Most calls are decided at
// their first position, and such a call needs no register that a function
// must save: the map in %edx, the first byte and then f1 and the answer in
// %eax, the second byte in %ecx. No compiler keeps it so: each holds the
// arguments it needs later in saved registers, and on i386, where every
// argument is read through the stack pointer, none moves the saves past
// the first position. So the first position is made before any save, and a
// call that goes on saves three registers and reads its arguments again
// into them. The map pointer is read once, by a plain load, which on this
// target has the acquire ordering that the header promises.
//
// The arguments are read from the stack, as the psABI passes them: a build
// that changes the convention (-mregparm, -mrtd) is refused where it is
// configured, and its callers see wrong results in accept's check.
//
// A call whose first position differs, the commonest end of a call, runs
// the entry's first 62 bytes, the return included: starting on a cache
// line, they are one line. Padding before the entry, where a compiler
// places code ahead of it, is never run: it traps (int3), where the
// assembler's own no-ops would open with a jump over the rest.
//
// Each exit of the saved path restores and returns where it is, with no
// jump to a shared return: the jump would come right after the mispredicted
// branch that most often leads to the exit, when the front end is refilling.
// The short loop walks a negative index up to zero from the ends of both
// strings' positions, so that its step sets the flags its branch tests: a
// step and a branch a position, where a cursor takes a compare more. A long
// call goes on in compare_long, with the registers restored and the map in
// the first argument's slot.
//
// The unwind rules give the frame's size absolutely (.cfi_def_cfa_offset),
// never as a step: one assembler keeps counting steps across
// .cfi_restore_state as if the state had not been restored.
asm(".macro strncase_restore_saved\n\t"
    // The three registers a call that goes on past its first position
    // saves, restored with their unwind rules, by each return and by the
    // jump to the long path alike.
    "popl %edi\n\t"
    ".cfi_def_cfa_offset 12\n\t"
    ".cfi_restore %edi\n\t"
    "popl %esi\n\t"
    ".cfi_def_cfa_offset 8\n\t"
    ".cfi_restore %esi\n\t"
    "popl %ebx\n\t"
    ".cfi_def_cfa_offset 4\n\t"
    ".cfi_restore %ebx\n\t"
    ".endm\n\t"

    ".text\n\t"
    ".p2align 6, 0xcc\n\t"
    ".globl __strncasecmp\n\t"
    ".type __strncasecmp, @function\n"
"__strncasecmp:\n\t"
    ".cfi_startproc\n\t"
    STRNCASE_LANDING_PAD
    STRNCASE_GOT_INTO_EDX
    "cmpl $0, 12(%esp)\n\t"
    "je .Lstrncase_shortcut\n\t"
    "movl 4(%esp), %eax\n\t"
    "movl 8(%esp), %ecx\n\t"
    "cmpl %ecx, %eax\n\t"
    "je .Lstrncase_shortcut\n\t"
    "movl __ctype_tolower@GOT(%edx), %edx\n\t"
    "movl (%edx), %edx\n\t"
    STRNCASE_FOLDED_POSITION("(%eax)", "(%ecx)", "%eax", "%al", "%ecx", "%edx",
                             ".Lstrncase_first_ends", "jz .Lstrncase_second_position")
    STRNCASE_DIFFERENCE_ANSWER("%ah")
".Lstrncase_unsaved_return:\n\t"
    "ret\n"
".Lstrncase_first_ends:\n\t"
    STRNCASE_FIRST_ENDS_ANSWER("%edx", "%ecx", "%eax")
    "ret\n"
".Lstrncase_shortcut:\n\t"
    "xorl %eax, %eax\n\t"
    "ret\n"
".Lstrncase_second_position:\n\t"
    "movl 12(%esp), %ecx\n\t"
    "cmpl $1, %ecx\n\t"
    "je .Lstrncase_unsaved_return\n\t"
    "movl 4(%esp), %eax\n\t"
    "pushl %ebx\n\t"
    ".cfi_def_cfa_offset 8\n\t"
    ".cfi_offset %ebx, -8\n\t"
    "pushl %esi\n\t"
    ".cfi_def_cfa_offset 12\n\t"
    ".cfi_offset %esi, -12\n\t"
    "pushl %edi\n\t"
    ".cfi_def_cfa_offset 16\n\t"
    ".cfi_offset %edi, -16\n\t"
    "movl %eax, %ebx\n\t"
    "movl %ecx, %edi\n\t"
    "movl 20(%esp), %esi\n\t"
    ".irp at, 1, 2, 3\n\t"
    STRNCASE_FOLDED_POSITION("\\at(%ebx)", "\\at(%esi)", "%eax", "%al", "%ecx", "%edx",
                             ".Lstrncase_saved_first_ends", "jnz .Lstrncase_saved_differed")
    "cmpl $\\at+1, %edi\n\t"
    "je .Lstrncase_return\n\t"
    ".endr\n\t"
    "subl %ebx, %esi\n\t"
    "addl $4, %ebx\n\t"
    "subl $4, %edi\n\t"
    "cmpl $64, %edi\n\t"
    "jae .Lstrncase_long\n\t"
    "addl %edi, %ebx\n\t"
    "addl %ebx, %esi\n\t"
    "negl %edi\n"
"1:\n\t"
    STRNCASE_FOLDED_POSITION("(%ebx,%edi)", "(%esi,%edi)", "%eax", "%al", "%ecx", "%edx",
                             ".Lstrncase_saved_first_ends", "jnz .Lstrncase_saved_differed")
    "addl $1, %edi\n\t"
    "jnz 1b\n"
".Lstrncase_return:\n\t"
    ".cfi_remember_state\n\t"
    "strncase_restore_saved\n\t"
    "ret\n\t"
    ".cfi_restore_state\n"
".Lstrncase_saved_differed:\n\t"
    STRNCASE_DIFFERENCE_ANSWER("%ah")
    ".cfi_remember_state\n\t"
    "strncase_restore_saved\n\t"
    "ret\n\t"
    ".cfi_restore_state\n"
".Lstrncase_saved_first_ends:\n\t"
    STRNCASE_FIRST_ENDS_ANSWER("%edx", "%ecx", "%eax")
    ".cfi_remember_state\n\t"
    "strncase_restore_saved\n\t"
    "ret\n\t"
    ".cfi_restore_state\n"
".Lstrncase_long:\n\t"
    "movl %edx, 16(%esp)\n\t"
    "movl %edi, %ecx\n\t"
    "movl %esi, %edx\n\t"
    "movl %ebx, %eax\n\t"
    "strncase_restore_saved\n\t"
    "jmp strncase_compare_long\n\t"
    STRNCASE_PROGRAM_COUNTER_THUNK
    ".cfi_endproc\n\t"
    ".size __strncasecmp, .-__strncasecmp\n\t"
    ".purgem strncase_restore_saved\n\t"
    WEAK_ALIAS_DIRECTIVES(__strncasecmp, strncasecmp));

#else  // the plain form

namespace {

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
unsigned byte_at(Address address) noexcept {
  return *reinterpret_cast<const Byte *>(address);
}

// Compares the folded positions from cursor to end one at a time. The end
// may wrap past the top of the address space; the loop's test for it is
// equality, which wrapping does not disturb.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int compare_each(Address cursor, Address end, Address distance,
                 const Byte *map) noexcept {
  do {
    const unsigned f1 = fold(map, byte_at(cursor)), f2 = fold(map, byte_at(cursor + distance));
    if (__builtin_expect(f1 == 0 || f1 != f2, 0)) return difference(f1, f2);
  } while (++cursor != end);
  return 0;
}

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
const Byte *current_map() noexcept {
  // One load per call: another thread may switch the locale's map at any
  // time, and every byte of this call must fold through the same one.
  return reinterpret_cast<const Byte *>(
      __atomic_load_n(&__ctype_tolower, __ATOMIC_ACQUIRE));
}

}  // namespace

extern "C" STRNCASE_SELF_CONTAINED
int __strncasecmp(const char *s1, const char *s2, Size n) noexcept {
  if (n == 0 || s1 == s2) return 0;
  const Address first = reinterpret_cast<Address>(s1);
  return compare_each(first, first + n, reinterpret_cast<Address>(s2) - first, current_map());
}

DECLARE_WEAK_ALIAS(__strncasecmp, strncasecmp)

#endif
