# Configures and builds, in Release, a small app that has the library's sources in its tree and
# adds them with add_subdirectory and no option, then checks that it got the library alone: no
# target of the tests or examples, the library built without the lock-order check, and no
# compiler warning from the library's build. First, that its configure stops with a libcurl older
# than the library needs.
#   SOURCE_DIR: the library's sources; WORK_DIR: scratch folder.
#   GENERATOR, MAKE_PROGRAM, CC, CXX, LAUNCHER: this build's generator and compilers (no
#   sanitizer flags: the app builds its own library).
#   CHECK_LIBRARY, CHECK_LOCK_ORDER: this build's library and whether it has the check; when it
#   has, the marker below must be in it, so this test cannot pass by looking for the wrong text.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

# Text that only the check's code holds: the message it prints before it stops the process.
set(marker "lock order broken")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(has_marker file result)
  file(STRINGS ${file} found REGEX "${marker}")
  if(found)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(CHECK_LOCK_ORDER)
  has_marker(${CHECK_LIBRARY} found)
  if(NOT found)
    message(FATAL_ERROR "\"${marker}\" is not in ${CHECK_LIBRARY}, which was built with the lock-order check: "
      "this test looks for text the check no longer has")
  endif()
else()
  message(STATUS "this build has no lock-order check, so the marker is not confirmed in a check build")
endif()

# The app's tree: its own files, and the library's sources as its libvelkora/ folder.
set(app ${WORK_DIR}/app)
file(MAKE_DIRECTORY ${app})
file(COPY ${SOURCE_DIR}/tests/package/embedded/CMakeLists.txt ${SOURCE_DIR}/tests/package/embedded/main.cpp
  DESTINATION ${app})
file(CREATE_LINK ${SOURCE_DIR} ${app}/libvelkora SYMBOLIC)

set(launchers "")
if(LAUNCHER)
  set(launchers "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
endif()
set(configure -S ${app} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} ${launchers})

# With a libcurl older than the library needs, the app's configure stops and says why.
include(${CMAKE_CURRENT_LIST_DIR}/OldLibcurl.cmake)
velkora_expect_old_libcurl_refused(${WORK_DIR}/old-libcurl ${configure})

set(build ${WORK_DIR}/build)
# Asks CMake's file API for the build's targets, whatever the generator.
file(WRITE ${build}/.cmake/api/v1/query/codemodel-v2 "")
run(${CMAKE_COMMAND} ${configure} -B ${build})

file(GLOB index ${build}/.cmake/api/v1/reply/index-*.json)
file(READ ${index} text)
string(JSON codemodelFile GET "${text}" reply codemodel-v2 jsonFile)
file(READ ${build}/.cmake/api/v1/reply/${codemodelFile} codemodel)
string(JSON count LENGTH "${codemodel}" configurations 0 targets)
math(EXPR last "${count} - 1")
set(targets "")
set(unexpected "")
foreach(i RANGE ${last})
  string(JSON name GET "${codemodel}" configurations 0 targets ${i} name)
  string(JSON targetFile GET "${codemodel}" configurations 0 targets ${i} jsonFile)
  list(APPEND targets ${name})
  set(targetFile_${name} ${targetFile})
  # The library in either form and its internal view; anything else is not the app's to build.
  if(NOT name MATCHES "^(app|velkora|velkora_static|velkora_shared|velkora_internal)$")
    list(APPEND unexpected ${name})
  endif()
endforeach()
if(NOT "app" IN_LIST targets OR NOT "velkora" IN_LIST targets)
  message(FATAL_ERROR "the app's build does not list app and velkora among its targets: ${targets}")
endif()
if(unexpected)
  list(SORT unexpected)
  list(LENGTH unexpected count)
  message(FATAL_ERROR "the app's build has ${count} targets besides the library: ${unexpected}")
endif()

# Only the app and what it needs.
run(${CMAKE_COMMAND} --build ${build} --target app --parallel 2)
string(REGEX MATCHALL "[^\n]*warning:[^\n]*" warnings "${output}")
if(warnings)
  list(JOIN warnings "\n" warnings)
  message(FATAL_ERROR "the app's build printed warnings:\n${warnings}\n\nwhole output:\n${output}")
endif()
run(${build}/app)

file(READ ${build}/.cmake/api/v1/reply/${targetFile_velkora} target)
string(JSON library GET "${target}" artifacts 0 path)
if(NOT IS_ABSOLUTE ${library})
  set(library ${build}/${library})
endif()
has_marker(${library} found)
if(found)
  message(FATAL_ERROR "the library the app links (${library}) has the lock-order check: it holds \"${marker}\"")
endif()
message(STATUS "the app built ${library} alone, without the lock-order check")
