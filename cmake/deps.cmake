# Third-party libraries for both builds, gathered into interface targets:
#   kt::boost (headers + separate-compilation switches), kt::ssl, kt::png, kt::xml, kt::gtest, kt::sys

add_library(kt_boost INTERFACE)
add_library(kt::boost ALIAS kt_boost)
target_compile_definitions(kt_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_ALL_NO_LIB)

add_library(kt_ssl INTERFACE)
add_library(kt::ssl ALIAS kt_ssl)
add_library(kt_png INTERFACE)
add_library(kt::png ALIAS kt_png)
add_library(kt_xml INTERFACE)
add_library(kt::xml ALIAS kt_xml)
add_library(kt_sys INTERFACE)
add_library(kt::sys ALIAS kt_sys)

if(WIN32)
  # Boost is header-only for us; Debian's headers serve the cross compiler too, through a folder
  # that holds nothing but them (adding /usr/include itself would pull in glibc's headers).
  set(KT_BOOST_INCLUDE "${CMAKE_BINARY_DIR}/boost-include")
  if(NOT EXISTS "${KT_BOOST_INCLUDE}/boost")
    file(MAKE_DIRECTORY "${KT_BOOST_INCLUDE}")
    file(CREATE_LINK /usr/include/boost "${KT_BOOST_INCLUDE}/boost" SYMBOLIC)
  endif()
  target_include_directories(kt_boost SYSTEM INTERFACE "${KT_BOOST_INCLUDE}")
  target_compile_definitions(kt_boost INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
    BOOST_SYSTEM_USE_UTF8)  # the system's error messages in UTF-8, not the ANSI code page

  if(NOT KT_WINDEPS_FILE)
    set(KT_WINDEPS_FILE "${CMAKE_BINARY_DIR}/windeps.cmake")
  endif()
  # A warm run only checks the cache; it also notices a -dev package that changed version.
  execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/tools/windeps.sh" "${KT_WINDEPS_FILE}"
    RESULT_VARIABLE windeps_rc)
  if(NOT windeps_rc EQUAL 0)
    message(FATAL_ERROR "tools/windeps.sh failed")
  endif()
  include("${KT_WINDEPS_FILE}")

  # Libraries that start-up does not need are loaded at their first call (cmake/delayload.cmake).
  include("${CMAKE_SOURCE_DIR}/cmake/delayload.cmake")
  foreach(dll IN ITEMS crypt32 bcrypt mswsock ole32 version comctl32)
    kt_delay_import(KT_DELAY_${dll} ${dll})
  endforeach()

  target_include_directories(kt_ssl SYSTEM INTERFACE "${KT_WIN_OPENSSL_ROOT}/include")
  target_link_libraries(kt_ssl INTERFACE "${KT_WIN_OPENSSL_ROOT}/lib/libssl.a" "${KT_WIN_OPENSSL_ROOT}/lib/libcrypto.a"
    "${KT_DELAY_crypt32}" crypt32 ws2_32 "${KT_DELAY_bcrypt}" bcrypt advapi32 user32)
  target_include_directories(kt_png SYSTEM INTERFACE "${KT_WIN_SPNG_ROOT}/include")
  target_compile_definitions(kt_png INTERFACE SPNG_STATIC)
  target_link_libraries(kt_png INTERFACE "${KT_WIN_SPNG_ROOT}/lib/libspng.a" /usr/x86_64-w64-mingw32/lib/libz.a)
  target_include_directories(kt_xml SYSTEM INTERFACE "${KT_WIN_PUGIXML_ROOT}/include")
  target_link_libraries(kt_xml INTERFACE "${KT_WIN_PUGIXML_ROOT}/lib/libpugixml.a")
  target_link_libraries(kt_sys INTERFACE ws2_32 "${KT_DELAY_mswsock}" mswsock "${KT_DELAY_crypt32}" crypt32
    "${KT_DELAY_bcrypt}" bcrypt)

  # GoogleTest from Debian's sources, built with the cross compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  add_library(kt_gtest INTERFACE)
  target_link_libraries(kt_gtest INTERFACE gtest gmock)
else()
  find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
  target_link_libraries(kt_boost INTERFACE Boost::headers)
  find_package(OpenSSL 3 REQUIRED)
  target_link_libraries(kt_ssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  find_library(SPNG_LIBRARY spng REQUIRED)
  find_path(SPNG_INCLUDE spng.h REQUIRED)
  target_include_directories(kt_png SYSTEM INTERFACE ${SPNG_INCLUDE})
  target_link_libraries(kt_png INTERFACE ${SPNG_LIBRARY})
  find_package(pugixml REQUIRED)
  target_link_libraries(kt_xml INTERFACE pugixml::pugixml)
  find_package(Threads REQUIRED)
  find_library(IDN2_LIBRARY idn2 REQUIRED)
  target_link_libraries(kt_sys INTERFACE Threads::Threads ${IDN2_LIBRARY})
  find_package(GTest REQUIRED)
  add_library(kt_gtest INTERFACE)
  target_link_libraries(kt_gtest INTERFACE GTest::gtest GTest::gmock)
  find_package(benchmark QUIET)
  find_package(CURL QUIET)
endif()
add_library(kt::gtest ALIAS kt_gtest)

if(KT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # With clang the same objects serve the fuzz targets: they carry libFuzzer's coverage hooks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(KT_FUZZ ON)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()
