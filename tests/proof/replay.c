/* SPDX-License-Identifier: MIT */
/* Replays one counterexample of the prover against the object this program
 * is linked with. The counterexample, in the line form that
 * counterexample-text.py writes, gives the two string addresses, the count, the
 * map pointer's value and the bytes of memory the call may read. Those pages
 * alone are mapped, at their own addresses and read-only, so a read of any
 * other page, or any write outside the stack, faults; while the call runs
 * they are shut, so that every access to them is seen. The call runs with
 * known values in the registers the callee must keep, and its answer and
 * its accesses are held to the contract's, worked out here from the same
 * bytes.
 *
 *   replay COUNTEREXAMPLE.txt
 *
 * Exit 0: the object answers as the contract does, keeps its registers and
 * faults nowhere. 1: a wrong answer, a register left changed, the map
 * pointer read other than once past the shortcuts, or a string byte read
 * that the contract does not read, read twice, or left unread. 3: a fault
 * or no return. 77: a page the counterexample needs is taken in this
 * process, so it cannot be replayed here. 2: the counterexample is
 * unreadable. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

int __strncasecmp(const char *, const char *, size_t);

/* The map pointer alone on its page, which is shut while the call runs:
 * each read of it faults once, is counted, and is let through by stepping
 * the one instruction with the page open. */
__asm__(
    ".section .bss.strncase_replay_pointer,\"aw\",@nobits\n"
    ".balign 4096\n"
    ".globl __ctype_tolower\n"
    ".type __ctype_tolower, @object\n"
    ".size __ctype_tolower, 4\n"
    "__ctype_tolower:\n"
    ".skip 4096\n"
    ".previous\n");
extern const int32_t *__ctype_tolower;
static volatile sig_atomic_t pointer_reads, stepping, watching;

/* Every access to the counterexample's pages during the call, found the
 * same way: the pages are shut, and each fault is noted and stepped over
 * with its page open. */
enum { kMaxAccesses = 1 << 16, kMaxOpen = 4 };
static uint32_t accesses[kMaxAccesses];
static volatile sig_atomic_t access_count, open_count;
static void *open_pages[kMaxOpen];

enum { kMaxBytes = 1 << 16, kMaxPages = 256 };

struct counterexample {
  uint32_t first, second, count, pointer;
  uint32_t address[kMaxBytes];
  uint8_t value[kMaxBytes];
  size_t bytes;
  int has_expected;
  int32_t expected;
  char offending_kind[16];
  int has_offending_address;
  uint32_t offending_address;
};

static struct counterexample cx;
static uint32_t pages[kMaxPages];
static size_t page_count;
static uint32_t page_size;

static int read_counterexample(const char *path) {
  FILE *f = fopen(path, "r");
  char line[256], word[32], a[32], b[32], c[32];
  if (!f) {
    perror(path);
    return 0;
  }
  while (fgets(line, sizeof line, f)) {
    const int fields = sscanf(line, "%31s %31s %31s %31s", word, a, b, c);
    if (fields < 2) continue;
    const uint32_t x = (uint32_t)strtoul(a, NULL, 10);
    if (!strcmp(word, "first")) cx.first = x;
    else if (!strcmp(word, "second")) cx.second = x;
    else if (!strcmp(word, "count")) cx.count = x;
    else if (!strcmp(word, "pointer")) cx.pointer = x;
    else if (!strcmp(word, "expected")) {
      cx.has_expected = 1;
      cx.expected = (int32_t)strtol(a, NULL, 10);
    } else if (!strcmp(word, "byte") && fields >= 3 && cx.bytes < kMaxBytes) {
      cx.address[cx.bytes] = x;
      cx.value[cx.bytes++] = (uint8_t)strtoul(b, NULL, 10);
    } else if (!strcmp(word, "offending")) {
      snprintf(cx.offending_kind, sizeof cx.offending_kind, "%s", a);
      if (fields >= 3 && strcmp(b, "-")) {
        cx.has_offending_address = 1;
        cx.offending_address = (uint32_t)strtoul(b, NULL, 10);
      }
    }
  }
  fclose(f);
  return 1;
}

static uint32_t page_of(uint32_t address) { return address & ~(page_size - 1); }

static int mapped(uint32_t address) {
  size_t i;
  for (i = 0; i < page_count; ++i)
    if (pages[i] == page_of(address)) return 1;
  return 0;
}

/* Maps one more page, zero-filled; 0 when it is taken (said on stdout). */
static int map_page(uint32_t page, int protection) {
  if (page_count == kMaxPages) {
    printf("skipped: more than %d pages\n", kMaxPages);
    return 0;
  }
  void *at = mmap((void *)(uintptr_t)page, page_size, protection,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (at == MAP_FAILED || at != (void *)(uintptr_t)page) {
    if (at != MAP_FAILED) munmap(at, page_size);
    printf("skipped: the page at 0x%08" PRIx32 " is taken in this process (%s)\n", page,
           at == MAP_FAILED ? strerror(errno) : "mapped elsewhere");
    return 0;
  }
  pages[page_count++] = page;
  return 1;
}

static int map_pages(void) {
  size_t i;
  for (i = 0; i < cx.bytes; ++i)
    if (!mapped(cx.address[i]) && !map_page(page_of(cx.address[i]), PROT_READ | PROT_WRITE))
      return 0;
  for (i = 0; i < cx.bytes; ++i) *(volatile uint8_t *)(uintptr_t)cx.address[i] = cx.value[i];
  return 1;
}

static void protect_pages(void) {
  size_t i;
  for (i = 0; i < page_count; ++i) mprotect((void *)(uintptr_t)pages[i], page_size, PROT_READ);
}

/* The contract, from the counterexample's bytes. A byte it reads that the
 * counterexample leaves free (a path that went wrong before the contract's
 * end reads less) may hold anything, so it is chosen to end the walk: a
 * first string's byte whose entry folds to 0, a second string's byte equal
 * to the first's. Its page is mapped, and the routine reads the same. */
static int listed(uint32_t address) {
  size_t i;
  for (i = 0; i < cx.bytes; ++i)
    if (cx.address[i] == address) return 1;
  return 0;
}

static unsigned free_bytes;

static int byte_at(uint32_t address, unsigned *out) {
  if (!mapped(address) && !map_page(page_of(address), PROT_READ | PROT_WRITE)) return 0;
  *out = *(const volatile uint8_t *)(uintptr_t)address;
  return 1;
}

static int choose(uint32_t address, unsigned value) {
  if (!mapped(address) && !map_page(page_of(address), PROT_READ | PROT_WRITE)) return 0;
  *(volatile uint8_t *)(uintptr_t)address = (uint8_t)value;
  cx.address[cx.bytes] = address;
  cx.value[cx.bytes] = (uint8_t)value;
  if (cx.bytes + 1 < kMaxBytes) ++cx.bytes;
  ++free_bytes;
  return 1;
}

/* A byte whose entry folds to 0, making the entry so where it is free. */
static int ending_byte(unsigned *out) {
  unsigned c, low;
  for (c = 0; c < 256; ++c)
    if (listed(cx.pointer + 4 * c)) {
      if (!byte_at(cx.pointer + 4 * c, &low)) return 0;
      if (low == 0) {
        *out = c;
        return 1;
      }
    }
  for (c = 0; c < 256; ++c)
    if (!listed(cx.pointer + 4 * c)) {
      *out = c;
      return choose(cx.pointer + 4 * c, 0);
    }
  *out = 0;
  return 1;
}

enum { kLongestWalk = 1 << 20 };

/* 1 with the answer, 0 when a page is taken, -1 when the walk runs too far
 * to replay. */
static uint32_t contract_positions;  /* positions the contract reads */

static int contract(int32_t *answer) {
  uint32_t n = cx.count, position = 0;
  *answer = 0;
  if (cx.first == cx.second || n == 0) return 1;
  for (; n != 0; --n, ++position) {
    contract_positions = position + 1;
    const uint32_t a1 = cx.first + position, a2 = cx.second + position;
    unsigned c1, c2, f1, f2;
    if (position == kLongestWalk) return -1;
    if (!listed(a1)) {
      if (!ending_byte(&c1) || !choose(a1, c1)) return 0;
    }
    if (!byte_at(a1, &c1)) return 0;
    if (!listed(a2) && !choose(a2, c1)) return 0;
    if (!byte_at(a2, &c2) || !byte_at(cx.pointer + 4 * c1, &f1) ||
        !byte_at(cx.pointer + 4 * c2, &f2))
      return 0;
    if (f1 == 0 || f1 != f2) {
      *answer = (int32_t)f1 - (int32_t)f2;
      return 1;
    }
  }
  return 1;
}

/* 1 when the call's accesses are not what the contract lets it read (said
 * on stdout): string bytes from position 0 to the deciding one, each once
 * for each string it belongs to and none left out, and the map's entries 0
 * to 255. */
static int inside(uint32_t address, uint32_t start, uint32_t length) {
  return (uint32_t)(address - start) < length;
}

static int check_accesses(void) {
  int i, j, wrong = 0;
  for (i = 0; i < access_count; ++i) {
    const uint32_t a = accesses[i];
    const int roles = inside(a, cx.first, contract_positions) +
                      inside(a, cx.second, contract_positions);
    int times = 0;
    if (inside(a, cx.pointer, 256 * 4)) continue;
    if (roles == 0) {
      printf("wrong: a read at 0x%08" PRIx32 ", outside what the contract reads\n", a);
      wrong = 1;
      continue;
    }
    for (j = 0; j <= i; ++j) times += accesses[j] == a;
    if (times == roles + 1) {
      printf("wrong: the byte at 0x%08" PRIx32 " read more than once\n", a);
      wrong = 1;
    }
  }
  /* And every byte the contract reads is read: an answer right by luck
   * from fewer bytes is no answer. */
  for (i = 0; i < 2; ++i) {
    const uint32_t start = i == 0 ? cx.first : cx.second;
    uint32_t position;
    for (position = 0; position < contract_positions && position < kMaxAccesses; ++position) {
      for (j = 0; j < access_count && accesses[j] != start + position; ++j) continue;
      if (j == access_count) {
        printf("wrong: the %s string's byte at position %" PRIu32 " (0x%08" PRIx32 ") not read\n",
               i == 0 ? "first" : "second", position, start + position);
        wrong = 1;
        break;
      }
    }
  }
  return wrong;
}

/* Calls the routine with known values in %ebx, %esi, %edi and %ebp and
 * hands back what they hold after it, and %esp before and after. */
int replay_call(const char *s1, const char *s2, size_t n, uint32_t registers[6]);
__asm__(
    ".text\n"
    ".globl replay_call\n"
    ".hidden replay_call\n"
    ".type replay_call, @function\n"
    "replay_call:\n\t"
    "push %ebp\n\t"
    "push %ebx\n\t"
    "push %esi\n\t"
    "push %edi\n\t"
    "mov 32(%esp), %eax\n\t"   /* registers */
    "push %eax\n\t"
    "mov %esp, 16(%eax)\n\t"
    "push 32(%esp)\n\t"        /* n */
    "push 32(%esp)\n\t"        /* s2 */
    "push 32(%esp)\n\t"        /* s1 */
    "mov (%eax), %ebx\n\t"
    "mov 4(%eax), %esi\n\t"
    "mov 8(%eax), %edi\n\t"
    "mov 12(%eax), %ebp\n\t"
    "call __strncasecmp\n\t"
    "add $12, %esp\n\t"
    "mov (%esp), %ecx\n\t"
    "mov %ebx, (%ecx)\n\t"
    "mov %esi, 4(%ecx)\n\t"
    "mov %edi, 8(%ecx)\n\t"
    "mov %ebp, 12(%ecx)\n\t"
    "mov %esp, 20(%ecx)\n\t"
    "add $4, %esp\n\t"
    "pop %edi\n\t"
    "pop %esi\n\t"
    "pop %ebx\n\t"
    "pop %ebp\n\t"
    "ret\n\t"
    ".size replay_call, .-replay_call\n");

static void say(const char *text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

static void *pointer_page(void) {
  return (void *)((uintptr_t)&__ctype_tolower & ~(uintptr_t)(page_size - 1));
}

static void open_for_one_step(void *page, int protection, ucontext_t *machine) {
  mprotect(page, page_size, protection);
  open_pages[open_count++] = page;
  machine->uc_mcontext.gregs[REG_EFL] |= 0x100; /* the trap flag: one step */
  stepping = 1;
}

static void on_fault(int signal, siginfo_t *info, void *context) {
  static const char digits[] = "0123456789abcdef";
  char text[96] = "fault: signal ", *p = text + strlen(text);
  uintptr_t address = (uintptr_t)info->si_addr;
  void *page = (void *)(address & ~(uintptr_t)(page_size - 1));
  ucontext_t *machine = context;
  int shift;
  if (signal == SIGSEGV && open_count < kMaxOpen && info->si_code == SEGV_ACCERR) {
    if (page == pointer_page()) {
      ++pointer_reads;
      open_for_one_step(page, PROT_READ | PROT_WRITE, machine);
      return;
    }
    if (watching && mapped((uint32_t)address)) {
      int i, open = 0;
      for (i = 0; i < open_count; ++i) open |= open_pages[i] == page;
      if (!open) {  /* a page already open for this step faults on a write */
        if (access_count < kMaxAccesses) accesses[access_count++] = (uint32_t)address;
        open_for_one_step(page, PROT_READ, machine);
        return;
      }
    }
  }
  if (signal == SIGTRAP && stepping) {
    stepping = 0;
    machine->uc_mcontext.gregs[REG_EFL] &= ~0x100;
    while (open_count > 0) mprotect(open_pages[--open_count], page_size, PROT_NONE);
    return;
  }
  *p++ = (char)('0' + signal / 10);
  *p++ = (char)('0' + signal % 10);
  if (signal == SIGSEGV || signal == SIGBUS) {
    memcpy(p, " at 0x", 6);
    p += 6;
    for (shift = 28; shift >= 0; shift -= 4) *p++ = digits[(address >> shift) & 15];
  } else if (signal == SIGALRM) {
    memcpy(p, " (no return)", 12);
    p += 12;
  }
  *p++ = '\n';
  *p = 0;
  say(text);
  _exit(3);
}

static void catch_faults(void) {
  static char alternate[1 << 16];
  stack_t stack = {.ss_sp = alternate, .ss_size = sizeof alternate, .ss_flags = 0};
  struct sigaction action;
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGALRM};
  size_t i;
  sigaltstack(&stack, NULL);
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (i = 0; i < sizeof signals / sizeof signals[0]; ++i) sigaction(signals[i], &action, NULL);
}

int main(int argc, char **argv) {
  static const uint32_t sentinel[4] = {0x5eb0b0b0, 0x5e51e510, 0x5ed1ed10, 0x5eb9b9b0};
  static const char *const names[4] = {"%ebx", "%esi", "%edi", "%ebp"};
  uint32_t registers[6];
  int32_t expected, got;
  int wrong = 0, i;
  if (argc != 2) {
    fprintf(stderr, "usage: replay COUNTEREXAMPLE.txt\n");
    return 2;
  }
  page_size = (uint32_t)sysconf(_SC_PAGESIZE);
  if (!read_counterexample(argv[1])) return 2;
  setvbuf(stdout, NULL, _IONBF, 0);
  if (!map_pages()) return 77;
  switch (contract(&expected)) {
    case 0:
      return 77;
    case -1:
      printf("unreadable: the contract's walk runs past %d positions\n", kLongestWalk);
      return 2;
  }
  protect_pages();
  if (free_bytes)
    printf("note: %u bytes the contract reads are free in the counterexample, chosen here\n",
           free_bytes);
  if (cx.has_expected && cx.expected != expected)
    printf("note: the counterexample expects %" PRId32 ", the contract gives %" PRId32 "\n",
           cx.expected, expected);
  if (cx.offending_kind[0] && cx.has_offending_address && mapped(cx.offending_address))
    printf("note: the offending %s at 0x%08" PRIx32 " lies on a page the call needs, so "
           "it cannot fault here\n", cx.offending_kind, cx.offending_address);
  __ctype_tolower = (const int32_t *)(uintptr_t)cx.pointer;
  memcpy(registers, sentinel, sizeof sentinel);
  catch_faults();
  alarm(10);
  for (i = 0; i < (int)page_count; ++i)
    mprotect((void *)(uintptr_t)pages[i], page_size, PROT_NONE);
  watching = 1;
  mprotect(pointer_page(), page_size, PROT_NONE);
  got = replay_call((const char *)(uintptr_t)cx.first, (const char *)(uintptr_t)cx.second,
                    cx.count, registers);
  mprotect(pointer_page(), page_size, PROT_READ | PROT_WRITE);
  watching = 0;
  protect_pages();
  wrong |= check_accesses();
  alarm(0);
  {
    const int shortcut = cx.first == cx.second || cx.count == 0;
    if (pointer_reads != (shortcut ? 0 : 1)) {
      printf("wrong: the map pointer read %d times, not %d\n", (int)pointer_reads,
             shortcut ? 0 : 1);
      wrong = 1;
    }
  }
  for (i = 0; i < 4; ++i)
    if (registers[i] != sentinel[i]) {
      printf("wrong: %s left 0x%08" PRIx32 ", not 0x%08" PRIx32 "\n", names[i], registers[i],
             sentinel[i]);
      wrong = 1;
    }
  if (registers[5] != registers[4]) {
    printf("wrong: %%esp moved by %" PRId32 "\n", (int32_t)(registers[5] - registers[4]));
    wrong = 1;
  }
  if (got != expected) {
    printf("wrong: answer %" PRId32 ", the contract's %" PRId32 "\n", got, expected);
    wrong = 1;
  }
  if (!wrong) printf("right: answer %" PRId32 "\n", got);
  return wrong;
}
