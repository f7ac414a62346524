# Applies sanitizer flags to everything built in this project, and leaves in the caller's scope
# what builds and runs beside it need:
#   VELKORA_SANITIZER_COMPILE_FLAGS  the compile flags
#   VELKORA_SANITIZER_LINK_FLAGS     the link flags
#   VELKORA_SANITIZER_RUNTIME        the shared sanitizer runtime, to preload into a program not
#                                    built with it; empty when not known
function(velkora_apply_sanitizers which)
  set(runtime "")
  if(which STREQUAL "")
    set(flags "")
  elseif(which STREQUAL "address")
    set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  elseif(which STREQUAL "thread")
    set(flags -fsanitize=thread -fno-omit-frame-pointer)
  else()
    message(FATAL_ERROR "VELKORA_SANITIZE must be empty, 'address' or 'thread', not '${which}'")
  endif()
  set(link_flags ${flags})

  if(which STREQUAL "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang links its runtime into each executable and leaves a shared library's calls into it
    # unresolved. With the shared runtime libvelkora.so names it as a needed library, a program
    # and the libraries it loads share one runtime, and an interpreter can preload it. It sits
    # outside the loader's search path, hence the rpath.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
      OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime}" OR NOT EXISTS "${runtime}")
      string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no shared AddressSanitizer runtime "
        "(Debian: libclang-rt-${major}-dev)")
    endif()
    get_filename_component(runtime_dir "${runtime}" DIRECTORY)
    list(APPEND link_flags -shared-libasan "-Wl,-rpath,${runtime_dir}")
  elseif(which AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC links its shared runtime by default.
    set(name libasan.so)
    if(which STREQUAL "thread")
      set(name libtsan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
      OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime}")
      set(runtime "")
    endif()
  endif()

  add_compile_options(${flags})
  add_link_options(${link_flags})
  set(VELKORA_SANITIZER_COMPILE_FLAGS "${flags}" PARENT_SCOPE)
  set(VELKORA_SANITIZER_LINK_FLAGS "${link_flags}" PARENT_SCOPE)
  set(VELKORA_SANITIZER_RUNTIME "${runtime}" PARENT_SCOPE)
endfunction()

# Gives every test of the calling directory the sanitizer options the suite is judged by, so that
# ctest alone, or an IDE running the tests, gives the verdict of scripts/test. Options already in
# the environment come after these and win.
function(velkora_sanitizer_test_environment)
  if(VELKORA_SANITIZE STREQUAL "address")
    set(environment "ASAN_OPTIONS=string_prepend:detect_leaks=1:abort_on_error=0:strict_string_checks=1:"
      "UBSAN_OPTIONS=string_prepend:print_stacktrace=1:halt_on_error=1:")
  elseif(VELKORA_SANITIZE STREQUAL "thread")
    # The suppressions keep out reports from the system's cpp-httplib (the stub services), not
    # built with ThreadSanitizer; see the file.
    set(environment "TSAN_OPTIONS=string_prepend:halt_on_error=1:second_deadlock_stack=1:suppressions=\"${PROJECT_SOURCE_DIR}/tests/tsan-suppressions.txt\":")
  else()
    return()
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT_MODIFICATION "${environment}")
  endif()
endfunction()

# Says at configure time when ctest in this tree does not give the verdict of
# scripts/test --sanitize, which configures AddressSanitizer with clang 19, ThreadSanitizer with
# GCC, and the lock-order check for both.
function(velkora_sanitizer_verdict_note)
  if(NOT VELKORA_SANITIZE)
    return()
  endif()
  set(reasons "")
  if(VELKORA_SANITIZE STREQUAL "address" AND
     NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 19))
    string(CONCAT reason "AddressSanitizer is built with ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}, "
      "not clang 19 or later (CC=clang-19 CXX=clang++-19): GCC's runtime does not hold its allocator's locks across "
      "fork(), so a test's forked child can wait on a lock for good and the test fails at its alarm")
    list(APPEND reasons "${reason}")
  endif()
  if(VELKORA_SANITIZE STREQUAL "thread" AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND reasons "ThreadSanitizer is built with ${CMAKE_CXX_COMPILER_ID}, not GCC, which the suite is judged with")
  endif()
  if(NOT VELKORA_CHECK_LOCK_ORDER)
    list(APPEND reasons "without -DVELKORA_CHECK_LOCK_ORDER=ON the tests that need its hooks are skipped")
  endif()
  if(reasons)
    list(JOIN reasons "; " text)
    message(WARNING "ctest in this tree does not give the verdict of scripts/test --sanitize: ${text}.")
  endif()
endfunction()
