# Conventions of the tree:
#   X.cpp            a module, compiled in both builds
#   X_windows.cpp    a module compiled only in the Windows build
#   X_posix.cpp      its counterpart compiled only in the native build (the other side of a small
#                    platform interface declared by the portable module)
#   X_test.cpp       the tests of module X: one test executable per file (X_windows_test.cpp: Windows only,
#                    X_native_test.cpp: native only, for tests that run a test peer in-process)
#   X_bench.cpp      a benchmark (native only)

if(WIN32)
  # Windows test binaries run under Wine in a private prefix inside the build tree; Wine shows the
  # Linux root as drive Z:.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tools/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
  set(KT_TESTDATA_DIR "Z:${CMAKE_SOURCE_DIR}/testdata")
else()
  set(KT_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/testdata")
endif()

set(KT_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <vector>
  <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/json.hpp> <boost/url.hpp>)

function(kt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers
    -Wno-mismatched-new-delete)  # a false alarm of GCC 12 on Asio's coroutine frames
endfunction()

# kt_sources(OUT DIR) : the module sources of DIR for this build (tests and benchmarks left out)
function(kt_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(result)
  foreach(f IN LISTS all)
    get_filename_component(n "${f}" NAME_WE)
    if(n MATCHES "_test$" OR n MATCHES "_bench$")
      continue()
    endif()
    if(n MATCHES "_windows$" AND NOT WIN32)
      continue()
    endif()
    if(n MATCHES "_posix$" AND WIN32)
      continue()
    endif()
    list(APPEND result "${f}")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# One shared precompiled header for every test executable.
add_library(kt_test_pch OBJECT "${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp")
target_link_libraries(kt_test_pch PRIVATE kt::boost kt::ssl kt::gtest)
target_precompile_headers(kt_test_pch PRIVATE ${KT_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# kt_tests(DIR LIBS ...) : one test executable per X_test.cpp in DIR, registered with ctest.
function(kt_tests dir)
  cmake_parse_arguments(A "" "PREFIX" "LIBS;NATIVE_LIBS;SKIP" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(f IN LISTS all)
    get_filename_component(n "${f}" NAME_WE)
    if(n IN_LIST A_SKIP)  # made by the folder itself
      continue()
    endif()
    if(n MATCHES "_windows_test$" AND NOT WIN32)
      continue()
    endif()
    if(n MATCHES "_native_test$" AND WIN32)
      continue()
    endif()
    set(t "${A_PREFIX}${n}")
    add_executable(${t} "${f}")
    target_link_libraries(${t} PRIVATE ${A_LIBS} kt_testmain kt_testca kt::gtest)
    if(n MATCHES "_native_test$")
      target_link_libraries(${t} PRIVATE ${A_NATIVE_LIBS})
    endif()
    target_precompile_headers(${t} REUSE_FROM kt_test_pch)
    kt_warnings(${t})
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES
      ENVIRONMENT "KT_TESTDATA=${KT_TESTDATA_DIR}"
      TIMEOUT 600)
  endforeach()
endfunction()

# kt_benchmarks(DIR LIBS ...) : one benchmark executable per X_bench.cpp in DIR (native only; built,
# not run by ctest).
function(kt_benchmarks dir)
  if(WIN32 OR KT_SANITIZE OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*_bench.cpp")
  foreach(f IN LISTS all)
    get_filename_component(n "${f}" NAME_WE)
    add_executable(${n} "${f}")
    target_link_libraries(${n} PRIVATE ${A_LIBS} benchmark::benchmark)
    if(CURL_FOUND)
      target_link_libraries(${n} PRIVATE CURL::libcurl)
    endif()
    kt_warnings(${n})
  endforeach()
endfunction()
