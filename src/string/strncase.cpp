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
//    answer (see the folded runs and the entry's assembly).
//  - Where the raw bytes agree their folded forms agree too, so only the
//    first string's entry is needed for the end test: three loads, not four.
//    Whether bytes agree is data the branch predictor cannot learn in text of
//    mixed case, so the raw stretch is tried only after a folded stretch, and
//    each folded stretch is twice as long as the one before.
//
// The size-first build (STRNCASE_SIZE_FIRST) keeps none of that but the
// one pass: one position at a time, in plain C++, for the least code.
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
#include "internal/folded_form.h"

namespace {

using Byte = unsigned char;
using Address = __UINTPTR_TYPE__;
using Size = __SIZE_TYPE__;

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
static_assert(sizeof(*__ctype_tolower) == 4, "the assembly scales a byte by 4 to its entry");

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
unsigned byte_at(Address address) noexcept {
  return *reinterpret_cast<const Byte *>(address);
}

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

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
Size whole_blocks(Size positions) noexcept {
  return positions & ~(kBlock - 1);
}

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
const Byte *current_map() noexcept {
  // One load per call: another thread may switch the locale's map at any
  // time, and every byte of this call must fold through the same one.
  return reinterpret_cast<const Byte *>(
      __atomic_load_n(&__ctype_tolower, __ATOMIC_ACQUIRE));
}

// The folded positions. Both bytes of a position are loaded before either
// test, so the second byte's load overlaps the first entry's.
//
// The step after the loads is one 8-bit subtract with the second entry's
// low byte f2 read from memory by the subtract itself; its flags give both
// the difference test and the sign. The difference byte (f1 - f2 modulo
// 256) is the answer once the borrow, set when f1 < f2, takes 256 off it.
// No compiler emits that from C++: each keeps f2 in a register for the exit
// path, one load more a position. Hence the assembly, which branches from
// inside so that the borrow is read on the exit side only (a flag output is
// saved before the branch, on every position). It makes the loads too: the
// first byte and f1 in one register with a low byte, so that the compiler
// neither gives the byte a register of its own nor copies f1 into one on
// every position, and the first byte before the second, which the in-order
// and narrow cores need to start the first entry's load early. f1 lives in
// %eax: where the position agrees, the subtract has left 0 there, the
// answer of a call that ends at that position, so such a call returns it as
// it stands.
//
// At a call's first position, which decides most calls, a difference falls
// through with the answer made in %eax (the borrow into %ah, then %ax
// sign-extended) straight to the return, and agreement takes the branch.
// Everywhere else agreement falls through to the next position and a
// difference branches to an exit that makes the same answer. That exit
// must read the borrow before anything the compiler places touches the
// flags, so it is in the same asm statement as its positions: each run of
// positions (the entry's others, the per-position loop, the blocks) is one
// statement whose exit follows its last jump. So the exit lies inside the
// function, under the unwind entry's rule for that point of it, which is
// right for the exit too, as no instruction of the statement moves the
// stack pointer.

#if STRNCASE_FOLDED_ASM

// Outputs carried by a jump to a label are the least trodden path of asm
// goto in the compilers. A known fault: with one statement a position whose
// difference exit, placed in a later subsection, jumps to a C label that
// reads two outputs (the difference byte, and the second byte's register
// turned into the answer's upper bits), GCC 11 and 12 at -O1, and GCC 11 at
// -Os, drop the copy of an output into its home on one of the jump edges
// when the outputs are declared int; declared unsigned, they keep it. The
// routine then answers from a stale register after a difference. The runs
// below do not meet it with either type, but the outputs stay unsigned, the
// object tests build every optimisation level with every compiler, and the
// build runs every result of its own object before it takes its compiler.

// The runs below share these conventions. Each declares "memory": it reads
// bytes of the strings and entries of the map that no operand names. An
// end or a count may be in memory, so that a build with fewer registers to
// spare (-O0 keeps its frame pointer) still finds the registers each needs.
// .Lstrncase_position, an assembler symbol that names no code, counts the
// positions of a repeated run for their displacements.

// One folded position of a run, for the statements below: first_byte and
// second_byte are the operands of the two bytes.
#define STRNCASE_FOLDED_POSITION(first_byte, second_byte)                      \
  "movzbl " first_byte ", %[f1]\n\t"                                           \
  "movzbl " second_byte ", %[c2]\n\t"                                          \
  "movzbl (%[map],%[f1],4), %[f1]\n\t"                                         \
  "test %[f1], %[f1]\n\t"                                                      \
  "jz %l[first_ends]\n\t"                                                      \
  "subb (%[map],%[c2],4), %b[f1]\n\t" /* f1 - f2 modulo 256, borrow when f1 < f2 */ \
  "jnz 3f\n\t"

// The exit of a run, after its last jump: the answer in %eax, as at the
// first position.
#define STRNCASE_DIFFERENCE_EXIT                                               \
  "3:\n\t"                                                                     \
  "sbb %h[f1], %h[f1]\n\t" /* 0, or all ones on a borrow, above the byte */   \
  "cwtl\n\t"               /* the answer: byte - 256 * borrow */              \
  "jmp %l[differed]"

// Compares the folded positions from cursor to end one at a time: the last
// few positions of a long call, and in the plain form those of a short call
// after the entry's own.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int compare_each(Address cursor, Address end, Address distance,
                 const Byte *map) noexcept {
  // Tested at the bottom: one branch a position for the count, not two.
  if (cursor == end) return 0;
  unsigned f1, c2;
  asm goto(
      "1:\n\t"
      STRNCASE_FOLDED_POSITION("(%[cursor])", "(%[cursor],%[distance])")
      "add $1, %[cursor]\n\t"
      "cmp %[cursor], %[end]\n\t"
      "jne 1b\n\t"
      "jmp %l[all_agree]\n"
      STRNCASE_DIFFERENCE_EXIT
      : [f1] "=&a"(f1), [c2] "=&r"(c2), [cursor] "+r"(cursor)
      : [end] "rm"(end), [distance] "r"(distance), [map] "r"(map)
      : "cc", "memory"
      : first_ends, differed, all_agree);
all_agree:
  return 0;
first_ends:
  return -static_cast<int>(fold(map, c2));
differed:
  return static_cast<int>(f1);
}

// Folds whole blocks from cursor to end, at least one; kAllAgree when none
// decides. Inside the long path, its loop still has the six registers it
// needs: what the path keeps between stretches waits on the stack, and a
// stretch costs no call and no save of registers of its own.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int compare_folded_blocks(Address cursor, Address end, Address distance,
                          const Byte *map) noexcept {
  unsigned f1, c2;
  asm goto(
      "1:\n\t"
      ".set .Lstrncase_position, 0\n\t"
      ".rept %c[block]\n\t"
      STRNCASE_FOLDED_POSITION(".Lstrncase_position(%[cursor])",
                               ".Lstrncase_position(%[cursor],%[distance])")
      ".set .Lstrncase_position, .Lstrncase_position + 1\n\t"
      ".endr\n\t"
      "add %[block], %[cursor]\n\t"
      "cmp %[cursor], %[end]\n\t"
      "jne 1b\n\t"
      "jmp %l[all_agree]\n"
      STRNCASE_DIFFERENCE_EXIT
      : [f1] "=&a"(f1), [c2] "=&r"(c2), [cursor] "+r"(cursor)
      : [end] "rm"(end), [distance] "r"(distance), [map] "r"(map),
        [block] "i"(kBlock)
      : "cc", "memory"
      : first_ends, differed, all_agree);
all_agree:
  return kAllAgree;
first_ends:
  return -static_cast<int>(fold(map, c2));
differed:
  return static_cast<int>(f1);
}

#undef STRNCASE_FOLDED_POSITION
#undef STRNCASE_DIFFERENCE_EXIT

#else  // the plain form

// Compilers that cannot carry an asm goto's outputs to its labels
// (internal/folded_form.h) take this form, and so does the size-first build.

// One folded position: true when it decides the call, with the answer in
// `answer`; when it does not, `answer` is 0.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
bool folded_position_decides(Address first, Address second,
                             const Byte *map, int &answer) noexcept {
  const unsigned f1 = fold(map, byte_at(first)), f2 = fold(map, byte_at(second));
  answer = difference(f1, f2);
  return __builtin_expect(f1 == 0 || f1 != f2, 0);
}

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
bool first_position_decides(Address first, Address second, const Byte *map,
                            int &answer) noexcept {
  return folded_position_decides(first, second, map, answer);
}

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
bool entry_positions_decide(Address first, Address second, Size n,
                            const Byte *map, int &answer) noexcept {
#pragma GCC unroll kEntryPositions - 1
  for (Size k = 1; k < kEntryPositions; ++k) {
    if (n == k) return true;  // `answer` is 0: the position agreed
    if (folded_position_decides(first + k, second + k, map, answer)) return true;
  }
  return n == kEntryPositions;
}

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int compare_each(Address cursor, Address end, Address distance,
                 const Byte *map) noexcept {
  // Tested at the bottom, as a compiler does not always turn a loop that
  // ends a cold path: one branch a position for the count, not two.
  if (cursor == end) return 0;
  int answer;
  do {
    if (folded_position_decides(cursor, cursor + distance, map, answer)) return answer;
  } while (++cursor != end);
  return 0;
}

[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int compare_folded_blocks(Address cursor, Address end, Address distance,
                          const Byte *map) noexcept {
  int answer;
  for (; cursor != end; cursor += kBlock) {
#pragma GCC unroll kBlock
    for (Size k = 0; k < kBlock; ++k)
      if (folded_position_decides(cursor + k, cursor + k + distance, map, answer)) return answer;
  }
  return kAllAgree;
}

#endif

#if !STRNCASE_SIZE_FIRST

// One raw position: true when the raw bytes differ, or agree on the first
// string's end. Bytes that differ may still fold alike, so they leave with
// both bytes in hand (c1, c2): neither is read again. Where they agree, the
// first byte's entry is tested in place, with no register to hold it.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
bool raw_position_stops(Address first, Address distance,
                        const Byte *map, unsigned &c1,
                        unsigned &c2) noexcept {
  c1 = byte_at(first);
  c2 = byte_at(first + distance);
  if (__builtin_expect(c1 != c2, 0)) return true;
  return __builtin_expect(fold(map, c1) == 0, 0);
}

// Compares raw bytes over whole blocks from cursor to end and returns where
// it stopped: the first position whose raw bytes differ or agree on the
// first string's end, with its bytes in c1 and c2, or end. The empty asm on
// the exit side keeps the compiler from doing exit work inside the block
// (computing every position's address so that the exits can share one
// path) and from splitting each exit in two by what it knows of c1 and c2:
// each position leaves through one short step that names its offset.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
Address compare_raw_blocks(Address cursor, Address end,
                           Address distance, const Byte *map,
                           unsigned &c1, unsigned &c2) noexcept {
  for (; cursor != end; cursor += kBlock) {
#pragma GCC unroll kBlock
    for (Size k = 0; k < kBlock; ++k) {
      if (raw_position_stops(cursor + k, distance, map, c1, c2)) {
        Size offset = k;
        asm("" : "+r"(offset), "+r"(c1), "+r"(c2));
        return cursor + offset;
      }
    }
  }
  return end;
}

// Everything of a long call after the entry's positions: folded and raw
// stretches in turn, then the last positions one at a time.
#if STRNCASE_FOLDED_ASM
// The entry in assembly jumps here by this name, with the first three
// arguments in %eax, %edx and %ecx and the map in the first argument's slot.
STRNCASE_SELF_CONTAINED __attribute__((noinline, used, regparm(3)))
int compare_long(Address first, Address distance, Size left, const Byte *map) noexcept
    asm("strncase_compare_long");
#else
STRNCASE_SELF_CONTAINED __attribute__((noinline))
int compare_long(Address first, Address distance, Size left, const Byte *map) noexcept;
#endif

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

// Everything of a call after the entry's positions. A short call's
// positions run in the entry's own frame: the loop needs no register that
// the entry's positions have not already saved, so it costs a short call
// neither a call nor a second save of registers. A long call goes on to
// the stretches, out of line, so that their registers are saved by long
// calls alone.
[[gnu::always_inline]] STRNCASE_SELF_CONTAINED inline
int compare_rest(Address first, Address second, Size n,
                 const Byte *map) noexcept {
  const Address distance = second - first;
  const Size left = n - kEntryPositions;
  first += kEntryPositions;
  if (left >= kHeadPositions) return compare_long(first, distance, left, map);
  return compare_each(first, first + left, distance, map);
}

#endif  // !STRNCASE_SIZE_FIRST

}  // namespace

#if STRNCASE_FOLDED_ASM && !STRNCASE_SIZE_FIRST

static_assert(kEntryPositions == 4 && kHeadPositions == 64,
              "the entry's assembly below is written for these counts");

// The entry and the short path, in assembly. Most calls are decided at
// their first position, and such a call needs no register that a function
// must save: the map in %edx, the first byte and then f1 and the answer in
// %eax, the second byte in %ecx. No compiler keeps it so: each holds the
// arguments it needs later in saved registers, and on i386, where every
// argument is read through the stack pointer, none moves the saves past
// the first position. So the first position is made before any save, and a
// call that goes on saves three registers and reads its arguments again
// into them: a call decided at its first position runs six or seven
// instructions fewer than with the saves made on entry, one that goes on
// four more, three of them loads. The map pointer is read once, by a plain
// load, which on this target has the acquire ordering that the header
// promises. The positions are those of the folded runs above: a difference
// leaves for the answer made from the borrow, and at the first position
// falls through to it, as the commonest end of a call. The program counter
// comes from a call to the next instruction and a pop, not from a thunk:
// the return-address predictor of the core measured, by its timings, takes
// no note of a call that goes nowhere, and a thunk's call and return, a
// return more to predict and two jumps more to fetch, took a call whose
// first position differs from 8.4-9.6 cycles to 10.0-13.2 there, as the
// link placed the thunk. A long call goes on in compare_long, with the
// registers restored and the map in the first argument's slot.
asm(R"entry(
        .macro  strncase_position first, second, first_ends, differed
        movzbl  \first, %eax
        movzbl  \second, %ecx
        movzbl  (%edx,%eax,4), %eax
        testl   %eax, %eax
        jz      \first_ends
        subb    (%edx,%ecx,4), %al
        jnz     \differed
        .endm

        # The three registers a call that goes on past its first position
        # saves, restored with their unwind rules, by each return and by the
        # jump to the long path alike.
        .macro  strncase_restore_saved
        popl    %edi
        .cfi_adjust_cfa_offset -4
        .cfi_restore %edi
        popl    %esi
        .cfi_adjust_cfa_offset -4
        .cfi_restore %esi
        popl    %ebx
        .cfi_adjust_cfa_offset -4
        .cfi_restore %ebx
        .endm

        # A call whose first position differs, the commonest end of a call,
        # runs the entry's first 62 bytes, the return included: starting on
        # a cache line, they are one line. Padding before the entry, where a
        # compiler places code ahead of it, is never run: it traps (int3),
        # where the assembler's own no-ops would open with a jump over the
        # rest.
        .text
        .p2align 6, 0xcc
        .globl  __strncasecmp
        .type   __strncasecmp, @function
        .weak   strncasecmp
        .type   strncasecmp, @function
__strncasecmp:
strncasecmp:
        .cfi_startproc
        call    .Lstrncase_here
        .cfi_adjust_cfa_offset 4
.Lstrncase_here:
        popl    %edx
        .cfi_adjust_cfa_offset -4
        addl    $_GLOBAL_OFFSET_TABLE_+(.-.Lstrncase_here), %edx
        cmpl    $0, 12(%esp)
        je      .Lstrncase_shortcut
        movl    4(%esp), %eax
        movl    8(%esp), %ecx
        cmpl    %ecx, %eax
        je      .Lstrncase_shortcut
        movl    __ctype_tolower@GOT(%edx), %edx
        movl    (%edx), %edx
        movzbl  (%eax), %eax
        movzbl  (%ecx), %ecx
        movzbl  (%edx,%eax,4), %eax
        testl   %eax, %eax
        jz      .Lstrncase_first_ends
        subb    (%edx,%ecx,4), %al
        jz      .Lstrncase_second_position
        sbb     %ah, %ah
        cwtl
.Lstrncase_unsaved_return:
        ret
.Lstrncase_first_ends:
        movzbl  (%edx,%ecx,4), %eax
        negl    %eax
        ret
.Lstrncase_shortcut:
        xorl    %eax, %eax
        ret
.Lstrncase_second_position:
        movl    12(%esp), %ecx
        cmpl    $1, %ecx
        je      .Lstrncase_unsaved_return
        movl    4(%esp), %eax
        pushl   %ebx
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %ebx, 0
        pushl   %esi
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %esi, 0
        pushl   %edi
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %edi, 0
        movl    %eax, %ebx
        movl    %ecx, %edi
        movl    20(%esp), %esi
        .irp    at, 1, 2, 3
        strncase_position \at(%ebx), \at(%esi), .Lstrncase_saved_first_ends, .Lstrncase_saved_differed
        cmpl    $\at+1, %edi
        je      .Lstrncase_return
        .endr
        subl    %ebx, %esi
        addl    $4, %ebx
        subl    $4, %edi
        cmpl    $64, %edi
        jae     .Lstrncase_long
        # The loop walks a negative index up to zero from the ends of both
        # strings' positions, so that its step sets the flags its branch
        # tests: a step and a branch a position, where a cursor takes a
        # compare more. Measured beside the cursor: 3-5% less time for
        # lengths drawn per call, where most positions run here.
        addl    %edi, %ebx
        addl    %ebx, %esi
        negl    %edi
1:
        strncase_position "(%ebx,%edi)", "(%esi,%edi)", .Lstrncase_saved_first_ends, .Lstrncase_saved_differed
        addl    $1, %edi
        jnz     1b
.Lstrncase_return:
        .cfi_remember_state
        strncase_restore_saved
        ret
        .cfi_restore_state
        # Each exit restores and returns where it is, with no jump to a
        # shared return: the jump would come right after the mispredicted
        # branch that most often leads to the exit, when the front end is
        # refilling. Measured beside the shared return: 2-5% less time
        # where calls end at a random position, the same elsewhere.
.Lstrncase_saved_differed:
        sbb     %ah, %ah
        cwtl
        .cfi_remember_state
        strncase_restore_saved
        ret
        .cfi_restore_state
.Lstrncase_saved_first_ends:
        movzbl  (%edx,%ecx,4), %eax
        negl    %eax
        .cfi_remember_state
        strncase_restore_saved
        ret
        .cfi_restore_state
.Lstrncase_long:
        movl    %edx, 16(%esp)
        movl    %edi, %ecx
        movl    %esi, %edx
        movl    %ebx, %eax
        strncase_restore_saved
        jmp     strncase_compare_long
        .cfi_endproc
        .size   __strncasecmp, .-__strncasecmp
        .size   strncasecmp, .-__strncasecmp
        .purgem strncase_position
        .purgem strncase_restore_saved
)entry");

#else

extern "C" STRNCASE_SELF_CONTAINED
int __strncasecmp(const char *s1, const char *s2, Size n) noexcept {
  if (n == 0 || s1 == s2) return 0;
  const Byte *map = current_map();

  const Address first = reinterpret_cast<Address>(s1);
  const Address second = reinterpret_cast<Address>(s2);
#if STRNCASE_SIZE_FIRST
  // The end may wrap past the top of the address space; the loop's test
  // for it is equality, which wrapping does not disturb.
  return compare_each(first, first + n, second - first, map);
#else
  int answer;
  if (first_position_decides(first, second, map, answer)) return answer;
  if (entry_positions_decide(first, second, n, map, answer)) return answer;
  return compare_rest(first, second, n, map);
#endif
}

DECLARE_WEAK_ALIAS(__strncasecmp, strncasecmp)

#endif
