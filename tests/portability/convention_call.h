/* SPDX-License-Identifier: MIT */
/* Forced ahead of a check program (-include) when the routine is built with
 * flags that change the calling convention (-mregparm, -mrtd): the check's
 * calls of the routine go through convention_call.c, built with those flags,
 * as a runtime's own callers would be, while the check itself keeps the
 * convention of the C library it calls. Names that are not called (the
 * addresses a check compares) stay the routine's own. */
#ifndef STRNCASE_CONVENTION_CALL_H
#define STRNCASE_CONVENTION_CALL_H

/* Declared before the macros below, whose names they would otherwise meet,
 * with the feature macro the checks define (an identical definition). */
#define _DEFAULT_SOURCE
#include <stddef.h>
#include <strings.h>
#include "strncase.h"

int strncase_convention_reserved(const char *, const char *, size_t)
    __attribute__((cdecl, regparm(0)));
int strncase_convention_public(const char *, const char *, size_t)
    __attribute__((cdecl, regparm(0)));

#define __strncasecmp(s1, s2, n) strncase_convention_reserved(s1, s2, n)
#define strncasecmp(s1, s2, n) strncase_convention_public(s1, s2, n)

#endif
