/* SPDX-License-Identifier: MIT */
/* Loads a shared library built from both objects and calls the routine only
 * through the library's own symbols, after making sure they are the
 * library's: a name the library failed to export would otherwise be found in
 * one of its dependencies.
 *
 * The program exports a map pointer of its own. The library's reference to
 * __ctype_tolower is bound at load time to the first definition in the
 * process's global scope, which is the program's, ahead of both the C library
 * and the library's own C locale layer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>

#include "link_program.h"
#include "strncase.h"
#include "strncase_runtime.h"

typedef int compare_fn(const char *, const char *, size_t);

const int32_t *__ctype_tolower;

static const int32_t *c_locale(void) {
  static int32_t map[256];
  for (int byte = 0; byte < 256; ++byte)
    map[byte] = byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
  return map;
}

/* The address of `name` in the library, or NULL unless the library itself
 * defines it. dlsym on a handle searches the library's dependencies too, the
 * C library among them, so the object that holds the address found is
 * compared with the library's own, by identity rather than by file name. */
static compare_fn *own_function(void *library, const char *library_path,
                                const char *name) {
  struct link_map *library_map = NULL;
  struct link_map *holder = NULL;
  Dl_info origin;
  void *address = dlsym(library, name);
  if (address == NULL || dlinfo(library, RTLD_DI_LINKMAP, &library_map) != 0 ||
      dladdr1(address, &origin, (void **)&holder, RTLD_DL_LINKMAP) == 0 ||
      holder == NULL || holder != library_map) {
    fprintf(stderr, "%s: %s is not defined there\n", library_path, name);
    return NULL;
  }
  return (compare_fn *)address;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  __ctype_tolower = c_locale();

  const char *path = argv[1];
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  compare_fn *public_name = own_function(library, path, "strncasecmp");
  compare_fn *entry = own_function(library, path, "__strncasecmp");
  if (public_name == NULL || entry == NULL) return 1;

  CHECK(public_name == entry);
  CHECK(public_name("abc", "ABC", 3) == 0);
  CHECK(public_name("abc", "ABD", 3) == 'c' - 'd');
  CHECK(entry("abc", "ab", 5) == 'c');

  __ctype_tolower = x_folds_to_y();
  CHECK(public_name("x", "y", 1) == 0);
  CHECK(public_name("A", "a", 1) == 'A' - 'a');
  return CHECKS_PASSED();
}
