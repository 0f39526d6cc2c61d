/* SPDX-License-Identifier: MIT */
/* The runtime's side of the case-insensitive comparison: the lower-case map
 * pointer that the runtime's locale support defines and the routine reads.
 * Callers of the comparison need only strncase.h; this header is for the
 * locale support that installs maps, and for the routine's own source.
 */
#ifndef STRNCASE_RUNTIME_H
#define STRNCASE_RUNTIME_H

/* The compiler's own header: a runtime being bootstrapped has no other. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The current locale's lower-case map: the address of its entry for byte 0,
 * an array of 256 32-bit entries indexed by byte value 0..255. The low eight
 * bits of each entry are the lower-case form of that byte; higher bits are
 * ignored. The entry for 0 must fold to 0 (its low eight bits are 0): the
 * comparison tests for the end of the first string on the folded byte.
 *
 * The routine reads this pointer once per call, with acquire ordering, and
 * folds every byte of that call through the map it then names. Before the
 * first call that compares a byte it must point at a valid map. Locale
 * support that switches to a new map while other threads may be comparing
 * fills the map first and then publishes it with a release store (or a
 * stronger one), for instance
 *   __atomic_store_n(&__ctype_tolower, new_map, __ATOMIC_RELEASE);
 * and keeps the old map readable for as long as a call begun before the
 * store may still use it. */
extern const int32_t *__ctype_tolower;

#ifdef __cplusplus
}
#endif

#endif
