# SPDX-License-Identifier: MIT
# Compiles the routine as the build will (its compiler; the target's, the
# user's and the routine's own flags), links it with the behaviour check and
# runs every result, each time the build is configured. A compiler whose
# object gives one wrong result is refused here, before anything is built
# with it, and so are flags that change the calling convention under the
# assembly entry (-mregparm, -mrtd): the object builds cleanly and its
# callers, built with the same flags, get wrong answers.
#   strncase_check_routine(ROUTINE_FLAGS <flag>... DEFINITIONS <name=value>...)

# The flags of a compile line that CMake would add to the routine's own:
# the target's (from the toolchain file or the compiler target), the user's
# for this language and build type, and the directory's compile options
# that hold no generator expression.
function(strncase_inherited_flags language out)
  set(flags ${STRNCASE_TARGET_OPTIONS})
  if(CMAKE_${language}_COMPILER_TARGET)
    list(APPEND flags --target=${CMAKE_${language}_COMPILER_TARGET})
  endif()
  if(CMAKE_SYSROOT)
    list(APPEND flags --sysroot=${CMAKE_SYSROOT})
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(user NATIVE_COMMAND
    "${CMAKE_${language}_FLAGS} ${CMAKE_${language}_FLAGS_${config}}")
  list(APPEND flags ${user})
  get_directory_property(options COMPILE_OPTIONS)
  foreach(option IN LISTS options)
    if(NOT option MATCHES "\\$<")
      list(APPEND flags ${option})
    endif()
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

function(strncase_run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strncase: the routine check could not ${what} "
      "(${result}):\n${output}")
  endif()
endfunction()

function(strncase_check_routine)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "ROUTINE_FLAGS;DEFINITIONS")
  set(work ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/strncase-routine-check)
  file(MAKE_DIRECTORY ${work})
  set(includes -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/src)
  list(TRANSFORM arg_DEFINITIONS PREPEND -D OUTPUT_VARIABLE definitions)
  strncase_inherited_flags(CXX cxx_flags)
  strncase_inherited_flags(C c_flags)
  get_directory_property(link_options LINK_OPTIONS)
  list(FILTER link_options EXCLUDE REGEX "\\$<")
  separate_arguments(linker_flags NATIVE_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")

  # Which form the compiler gets, for the messages.
  file(WRITE ${work}/form.cpp
    "#include \"internal/form.h\"\nstrncase_form STRNCASE_ASSEMBLY_FORM\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${cxx_flags} ${arg_ROUTINE_FLAGS} ${definitions}
            ${includes} -E -P ${work}/form.cpp
    OUTPUT_VARIABLE preprocessed ERROR_QUIET)
  if(preprocessed MATCHES "strncase_form 1")
    set(form "the assembly form, whose entry takes its arguments on the stack")
  else()
    set(form "the plain form")
  endif()

  # Flags that change the calling convention reach the routine's callers
  # too, as they would in the runtime that builds both with them: the check
  # calls the routine through convention_call.c, built with them, and keeps
  # the C library's convention itself. The assembly entry takes the psABI's
  # convention whatever the flags say, so its callers then see wrong results.
  set(convention_flags ${c_flags} ${cxx_flags} ${arg_ROUTINE_FLAGS})
  set(convention_regex "^-m(regparm=.*|rtd|no-rtd)$")
  list(FILTER convention_flags INCLUDE REGEX "${convention_regex}")
  list(REMOVE_DUPLICATES convention_flags)
  list(FILTER c_flags EXCLUDE REGEX "${convention_regex}")
  set(checks ${PROJECT_SOURCE_DIR}/tests/portability)
  set(caller_objects "")
  set(forced "")
  if(convention_flags)
    strncase_run_step("compile the calls in the routine's calling convention"
      ${CMAKE_C_COMPILER} ${c_flags} ${convention_flags} -std=c99 -O1 -fno-builtin ${includes}
      -c ${checks}/convention_call.c -o ${work}/convention_call.o)
    set(caller_objects ${work}/convention_call.o)
    set(forced -include ${checks}/convention_call.h)
  endif()

  strncase_run_step("compile the routine"
    ${CMAKE_CXX_COMPILER} ${cxx_flags} ${arg_ROUTINE_FLAGS} ${definitions} ${includes}
    -c ${PROJECT_SOURCE_DIR}/src/string/strncase.cpp -o ${work}/strncase.o)
  strncase_run_step("compile the behaviour check"
    ${CMAKE_C_COMPILER} ${c_flags} -std=c99 -O1 -fno-builtin ${includes} ${forced}
    -c ${checks}/behaviour_check.c -o ${work}/behaviour_check.o)
  strncase_run_step("link the behaviour check"
    ${CMAKE_C_COMPILER} ${c_flags} ${link_options} ${linker_flags}
    ${work}/behaviour_check.o ${caller_objects} ${work}/strncase.o -o ${work}/behaviour_check)
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${work}/behaviour_check
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(STATUS "strncase: the routine in ${form}; every result checked")
    return()
  endif()
  string(REGEX MATCH "[0-9]+ wrong results" wrong "${output}")
  if(NOT wrong)
    set(wrong "a wrong result, or a crash (${result})")
  endif()
  # Indented, so that CMake prints the lines as they are.
  string(REGEX MATCHALL "[^\n]+" first_lines "${output}")
  list(SUBLIST first_lines 0 5 first_lines)
  list(JOIN first_lines "\n  " first_lines)
  if(convention_flags)
    list(JOIN convention_flags " " named)
    message(FATAL_ERROR
      "strncase: the routine built with ${named} answers wrongly: the behaviour check, "
      "built with the same flags, found ${wrong}. ${named} changes the calling convention, "
      "and the routine took ${form} (src/internal/form.h). Refusing to build a wrong object. "
      "Build the routine without ${named}, or configure with -DSTRNCASE_SIZE_FIRST=ON, whose "
      "plain form the compiler builds to the convention the flags ask for.\n"
      "The check's first lines:\n  ${first_lines}")
  endif()
  message(FATAL_ERROR
    "strncase: ${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) "
    "miscompiles the routine with this build's flags: the behaviour check found ${wrong}. "
    "The routine took ${form} (src/internal/form.h). Refusing to build a "
    "wrong object. Use a compiler this project tests (GCC 11 or 12, Clang 13 to 16).\n"
    "The check's first lines:\n  ${first_lines}")
endfunction()
