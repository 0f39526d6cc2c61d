# SPDX-License-Identifier: MIT
# The one place that chooses the target: 32-bit x86 Linux, ELF System V ABI,
# on the i686 instruction set (Debian's i386 baseline), whatever a compiler's
# own default. Two routes reach it (the compiler itself comes from the
# presets in CMakePresets.json):
#  - multilib: the host's GCC or Clang with -m32, on an x86-64 or i386 host
#    with Debian's multilib packages (scripts/setup build);
#  - cross: Clang from any host, told the target through
#    CMAKE_<LANG>_COMPILER_TARGET, with Debian's i386 multiarch development
#    packages as the target's libraries (scripts/setup cross).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

# No x87, MMX, SSE or AVX: the object check refuses any of them. -march
# alone would also tune the code for the i686 core itself; the tuning stays
# the compilers' default, for the processors that run it today.
set(STRNCASE_ISA_BASELINE -march=i686 -mtune=generic)

if(CMAKE_CXX_COMPILER_TARGET)
  set(strncase_route cross)
  set(STRNCASE_TARGET_OPTIONS ${STRNCASE_ISA_BASELINE})
  # What selects the target, for programs that tests build with the compiler
  # directly, as a user would.
  set(STRNCASE_TARGET_FLAGS --target=${CMAKE_CXX_COMPILER_TARGET})
  set(strncase_libc_packages "libc6-dev:i386 libstdc++-12-dev:i386 (scripts/setup cross)")
  set(strncase_other_route "")
else()
  set(strncase_route multilib)
  set(STRNCASE_TARGET_OPTIONS -m32 ${STRNCASE_ISA_BASELINE})
  set(STRNCASE_TARGET_FLAGS -m32)
  set(strncase_libc_packages "g++-multilib (scripts/setup build)")
  set(strncase_other_route " A host without multilib (any but x86) builds with the cross preset.")
endif()

# As options of every target rather than in CMAKE_<LANG>_FLAGS: a user's
# CMAKE_<LANG>_FLAGS replace those variables' initial values, and the target
# must not go with them. try_compile projects load this file too, so CMake's
# own compiler checks build for the target as well.
add_compile_options(${STRNCASE_TARGET_OPTIONS})
add_link_options(${STRNCASE_TARGET_OPTIONS})

# Lets find_package() pick the i386 builds of GoogleTest and Google Benchmark
# from /usr/lib/i386-linux-gnu rather than the host's.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(strncase_host_multiarch x86_64-linux-gnu)
elseif(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(strncase_host_multiarch aarch64-linux-gnu)
else()
  set(strncase_host_multiarch ${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
endif()
if(NOT strncase_host_multiarch STREQUAL CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_IGNORE_PATH /usr/lib/${strncase_host_multiarch}
                        /usr/lib/${strncase_host_multiarch}/cmake)
endif()

# Without the target's C and C++ libraries CMake's own compiler check fails
# with a linker error that names no package, or, with some of the headers
# present, the build fails much later. Asked once per configure run, before
# that check, with the compiler the preset names.
get_property(strncase_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT strncase_in_try_compile)
  if(CMAKE_CXX_COMPILER)
    set(strncase_probe_compiler ${CMAKE_CXX_COMPILER})
  else()
    set(strncase_probe_compiler c++)
  endif()
  set(strncase_probe_flags ${STRNCASE_TARGET_OPTIONS})
  if(CMAKE_CXX_COMPILER_TARGET)
    list(APPEND strncase_probe_flags --target=${CMAKE_CXX_COMPILER_TARGET})
  endif()
  if(CMAKE_SYSROOT)
    list(APPEND strncase_probe_flags --sysroot=${CMAKE_SYSROOT})
  endif()
  set(strncase_probe ${CMAKE_BINARY_DIR}/CMakeFiles/target-libraries-probe)
  file(WRITE ${strncase_probe}.cpp
    "#include <cstdint>\n#include <cstdlib>\nint main() { return EXIT_SUCCESS; }\n")
  execute_process(
    COMMAND ${strncase_probe_compiler} ${strncase_probe_flags}
            ${strncase_probe}.cpp -o ${strncase_probe}
    RESULT_VARIABLE strncase_probe_result
    OUTPUT_VARIABLE strncase_probe_output ERROR_VARIABLE strncase_probe_output)
  if(NOT strncase_probe_result EQUAL 0)
    string(REGEX MATCH "[^\n]*(error|cannot find|No such file)[^\n]*"
           strncase_probe_error "${strncase_probe_output}")
    message(FATAL_ERROR
      "${strncase_probe_compiler} cannot build i386 programs on the ${strncase_route} route: "
      "the target's 32-bit C or C++ library is missing (${strncase_probe_error}). "
      "On Debian, install ${strncase_libc_packages}.${strncase_other_route}")
  endif()
endif()
