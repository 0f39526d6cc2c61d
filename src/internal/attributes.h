// SPDX-License-Identifier: MIT
// Attributes every function of a routine's object carries, so that the
// object calls nothing outside itself under the flags a runtime's build may
// add: any optimisation level, stack protectors, function instrumentation.
// Not under every flag: --coverage adds counters in writable data and
// -fsanitize adds calls into the tool's runtime, and an object built with
// either fails the object check; builds that use them skip it.
// Exceptions are kept out by declaring every function noexcept where it is
// written: a noexcept function that calls one that is not gets a terminate
// handler, and with it imports from the C++ runtime and writable data.
#ifndef STRNCASE_INTERNAL_ATTRIBUTES_H
#define STRNCASE_INTERNAL_ATTRIBUTES_H

#if defined(__has_attribute)
#if __has_attribute(no_stack_protector)
// -fstack-protector-strong and -all (the default of some distributions) give
// a function a canary and a call to the runtime's failure handler. These
// functions keep no arrays on the stack for a canary to guard.
#define STRNCASE_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#endif
#endif
#ifndef STRNCASE_NO_STACK_PROTECTOR
#define STRNCASE_NO_STACK_PROTECTOR
#endif

// -finstrument-functions would add calls to the profiling hooks on entry and
// exit.
#define STRNCASE_NO_INSTRUMENT __attribute__((no_instrument_function))

// Goes before each function of a routine's object, after any [[...]]
// attribute (Clang takes no standard attribute after a GNU one).
#define STRNCASE_SELF_CONTAINED STRNCASE_NO_STACK_PROTECTOR STRNCASE_NO_INSTRUMENT

#endif
