# Installs the built library into scratch prefixes, once as the static archive and once as the
# shared object, then configures, builds and runs a small consumer project against each with
# find_package(Velkora). The shared install must export the public interface only, and the
# static one must stop a consumer's configure when libcurl is older than the library needs.
#   FORM: the form the build tree makes by default (static or shared); the other form is
#   installed from its own component.
#   CXX, COMPILE_FLAGS, LINK_FLAGS: the build's C++ compiler and its sanitizer flags, which the
#   consumer is built with too (a sanitized library needs its own runtime in the program).
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/OldLibcurl.cmake)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

foreach(form IN ITEMS static shared)
  set(prefix ${WORK_DIR}/${form}/prefix)
  if(form STREQUAL FORM)
    run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})
  else()
    run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix} --component Unspecified)
    run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix} --component velkora_${form})
  endif()

  # The install holds its form alone: the archive, or the shared object with its links.
  file(GLOB_RECURSE installed RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/lib*/libvelkora*)
  list(SORT installed)
  if(form STREQUAL "static")
    set(libraryPattern "^lib[^/]*/libvelkora\\.a$")
  else()
    set(libraryPattern "^lib[^/]*/libvelkora\\.so;lib[^/]*/libvelkora\\.so\\.6;lib[^/]*/libvelkora\\.so\\.6\\.0\\.0$")
  endif()
  if(NOT installed MATCHES "${libraryPattern}")
    message(FATAL_ERROR "the ${form} install holds: ${installed}")
  endif()

  if(form STREQUAL "shared")
    list(GET installed 0 library)
    file(READ_SYMLINK ${prefix}/${library} link)
    if(NOT link STREQUAL "libvelkora.so.6")
      message(FATAL_ERROR "libvelkora.so links to ${link}, not libvelkora.so.6")
    endif()
    execute_process(COMMAND ${READELF} -d ${prefix}/${library} OUTPUT_VARIABLE dynamic)
    if(NOT dynamic MATCHES "SONAME\\)[^\n]*\\[libvelkora\\.so\\.6\\]")
      message(FATAL_ERROR "no SONAME libvelkora.so.6 in:\n${dynamic}")
    endif()
    run(${CMAKE_COMMAND} -DNM=${NM} -DLIBRARY=${prefix}/${library}
      -DHEADER=${prefix}/include/velkora/velkora.h -P ${CMAKE_CURRENT_LIST_DIR}/CheckExports.cmake)
    run(${CMAKE_COMMAND} -DNM=${NM} -DREADELF=${READELF} -DCXX=${CXX} -DLIBRARY=${prefix}/${library}
      -P ${CMAKE_CURRENT_LIST_DIR}/CheckNeeded.cmake)
  endif()

  set(build ${WORK_DIR}/${form}/build)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${build} -DCMAKE_PREFIX_PATH=${prefix}
    -DEXPECTED_FORM=${form} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${COMPILE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
  run(${CMAKE_COMMAND} --build ${build})
  if(form STREQUAL "static")
    # The archive leaves libcurl to the app's link, so its package asks for the version it needs.
    velkora_expect_old_libcurl_refused(${WORK_DIR}/${form}/old-libcurl -S ${SOURCE_DIR}/tests/package/consumer
      -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_FORM=${form} -DCMAKE_CXX_COMPILER=${CXX})
  endif()
  execute_process(COMMAND ${build}/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message(STATUS "${form} consumer printed: ${out}")
  if(rc)
    message(FATAL_ERROR "${form} consumer run failed: ${rc}")
  endif()
endforeach()
