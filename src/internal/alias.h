// SPDX-License-Identifier: MIT
// Symbol aliasing for the runtime's public names.
#ifndef STRNCASE_INTERNAL_ALIAS_H
#define STRNCASE_INTERNAL_ALIAS_H

// Makes `public_name` a weak second name for the C-linkage function `target`:
// the same entry, section and size, so that a strong definition of
// `public_name` elsewhere in a link takes its place without a clash while
// `target` stays bound here. Used as the last line of the file that defines
// `target`.
#define DECLARE_WEAK_ALIAS(target, public_name)                                \
  extern "C" decltype(target) public_name                                      \
      __attribute__((weak, alias(#target)));

// The same for a function written in assembly: the directives that go
// right after the `.size` of `target`, at its end, which gives the alias
// the same size.
#define WEAK_ALIAS_DIRECTIVES(target, public_name)                             \
  ".weak " #public_name "\n\t"                                                 \
  ".type " #public_name ", @function\n\t"                                      \
  ".set " #public_name ", " #target "\n\t"                                     \
  ".size " #public_name ", .-" #target "\n\t"

#endif
