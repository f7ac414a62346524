# Configures a project against headers that say libcurl 7.79.1, one release below the library's
# floor, and checks that configure stops there and names both versions.
#   velkora_expect_old_libcurl_refused(<scratch folder> <cmake configure arguments>...)
function(velkora_expect_old_libcurl_refused scratch)
  set(include ${scratch}/include)
  file(WRITE ${include}/curl/curlver.h "#define LIBCURL_VERSION \"7.79.1\"\n#define LIBCURL_VERSION_NUM 0x074f01\n")
  file(WRITE ${include}/curl/curl.h "#include \"curlver.h\"\n")
  # CURL_NO_CURL_CMAKE: the version is read from these headers, even where libcurl installed a
  # package config of its own.
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -B ${scratch}/build -DCURL_NO_CURL_CMAKE=ON
    -DCURL_INCLUDE_DIR=${include} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc)
    message(FATAL_ERROR "configure went on with libcurl 7.79.1: ${ARGN}\n${out}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " text "${out}")  # CMake folds long messages
  if(NOT text MATCHES "unsuitable version \"7\\.79\\.1\", but required is at least \"7\\.80\\.0\"")
    message(FATAL_ERROR "configure stopped without naming the libcurl it found and the one it needs: ${ARGN}\n${out}")
  endif()
  message(STATUS "libcurl 7.79.1 stopped at configure: ${ARGN}")
endfunction()
