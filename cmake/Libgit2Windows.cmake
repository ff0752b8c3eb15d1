# libgit2 for the Windows build, cross-compiled with the build's own
# toolchain file from Debian's source packages (apt-get source: libgit2,
# and the two libraries Debian's repacked source no longer bundles,
# http-parser and PCRE2; zlib is Debian's libz-mingw-w64-dev). Only the
# repository, ignore and attributes code is used: no HTTPS, no SSH. The
# sources are fetched once per build tree and built once, as static
# libraries linked into the programs (no DLL beside them). Gives the
# target ketra_libgit2.
include(ExternalProject)

set(KETRA_DEBIAN_SOURCES ${CMAKE_BINARY_DIR}/debian-sources)
set(KETRA_LIBGIT2_PREFIX ${CMAKE_BINARY_DIR}/libgit2)
file(MAKE_DIRECTORY ${KETRA_DEBIAN_SOURCES} ${KETRA_LIBGIT2_PREFIX}/include)

# The unpacked source of the Debian source package Package (with Debian's
# patches applied) in the variable Folder; fetched when not there yet.
function(ketra_debian_source Package Folder)
  file(GLOB Found LIST_DIRECTORIES true ${KETRA_DEBIAN_SOURCES}/${Package}-[0-9]*)
  if(NOT Found)
    message(STATUS "Fetching Debian's source package ${Package}")
    execute_process(COMMAND apt-get source -qq ${Package} WORKING_DIRECTORY ${KETRA_DEBIAN_SOURCES}
                    RESULT_VARIABLE Result OUTPUT_QUIET)
    file(GLOB Found LIST_DIRECTORIES true ${KETRA_DEBIAN_SOURCES}/${Package}-[0-9]*)
    if(NOT Result EQUAL 0 OR NOT Found)
      message(FATAL_ERROR "apt-get source ${Package} failed: the Windows build needs Debian's source packages "
                          "(a deb-src entry and dpkg-dev; scripts/deps sets them up)")
    endif()
  endif()
  list(GET Found 0 First)
  set(${Folder} ${First} PARENT_SCOPE)
endfunction()

ketra_debian_source(libgit2 KETRA_LIBGIT2_SOURCE)
ketra_debian_source(http-parser KETRA_HTTP_PARSER_SOURCE)
ketra_debian_source(pcre2 KETRA_PCRE2_SOURCE)

# The toolchain file as an absolute name, for the libraries' own builds.
if(IS_ABSOLUTE "${CMAKE_TOOLCHAIN_FILE}")
  set(KETRA_TOOLCHAIN ${CMAKE_TOOLCHAIN_FILE})
elseif(EXISTS ${CMAKE_BINARY_DIR}/${CMAKE_TOOLCHAIN_FILE})
  set(KETRA_TOOLCHAIN ${CMAKE_BINARY_DIR}/${CMAKE_TOOLCHAIN_FILE})
else()
  set(KETRA_TOOLCHAIN ${CMAKE_SOURCE_DIR}/${CMAKE_TOOLCHAIN_FILE})
endif()
# Debian's code is built as it is: its warnings are not this project's.
set(KETRA_DEPENDENCY_ARGS -DCMAKE_TOOLCHAIN_FILE=${KETRA_TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-w
    -DCMAKE_INSTALL_PREFIX=${KETRA_LIBGIT2_PREFIX} -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF)
set(KETRA_ZLIB ${CMAKE_FIND_ROOT_PATH}/lib/libz.a)
if(NOT EXISTS ${KETRA_ZLIB})
  message(FATAL_ERROR "${KETRA_ZLIB} is missing (Debian's libz-mingw-w64-dev)")
endif()

ExternalProject_Add(ketra_http_parser
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/http-parser
  BINARY_DIR ${CMAKE_BINARY_DIR}/libgit2-build/http-parser
  CMAKE_ARGS ${KETRA_DEPENDENCY_ARGS} -DHTTP_PARSER_SOURCE=${KETRA_HTTP_PARSER_SOURCE}
  BUILD_BYPRODUCTS ${KETRA_LIBGIT2_PREFIX}/lib/libhttp_parser.a)

ExternalProject_Add(ketra_pcre2
  SOURCE_DIR ${KETRA_PCRE2_SOURCE}
  BINARY_DIR ${CMAKE_BINARY_DIR}/libgit2-build/pcre2
  CMAKE_ARGS ${KETRA_DEPENDENCY_ARGS} -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
             -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF
             -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
  BUILD_BYPRODUCTS ${KETRA_LIBGIT2_PREFIX}/lib/libpcre2-8.a)

ExternalProject_Add(ketra_libgit2_build
  SOURCE_DIR ${KETRA_LIBGIT2_SOURCE}
  BINARY_DIR ${CMAKE_BINARY_DIR}/libgit2-build/libgit2
  DEPENDS ketra_http_parser ketra_pcre2
  CMAKE_ARGS ${KETRA_DEPENDENCY_ARGS} -Wno-dev -DBUILD_TESTS=OFF -DBUILD_CLI=OFF -DBUILD_EXAMPLES=OFF -DUSE_HTTPS=OFF
             -DUSE_SSH=OFF -DUSE_GSSAPI=OFF -DUSE_NTLMCLIENT=OFF -DUSE_WINHTTP=OFF -DUSE_SHA1=CollisionDetection
             -DUSE_SHA256=Builtin -DUSE_BUNDLED_ZLIB=OFF -DZLIB_LIBRARY=${KETRA_ZLIB}
             -DZLIB_INCLUDE_DIR=${CMAKE_FIND_ROOT_PATH}/include -DREGEX_BACKEND=pcre2
             -DPCRE2_INCLUDE_DIR=${KETRA_LIBGIT2_PREFIX}/include -DPCRE2_LIBRARY=${KETRA_LIBGIT2_PREFIX}/lib/libpcre2-8.a
             -DUSE_HTTP_PARSER=system -DHTTP_PARSER_INCLUDE_DIR=${KETRA_LIBGIT2_PREFIX}/include
             -DHTTP_PARSER_LIBRARY=${KETRA_LIBGIT2_PREFIX}/lib/libhttp_parser.a "-DCMAKE_C_FLAGS=-w -DPCRE2_STATIC"
  BUILD_BYPRODUCTS ${KETRA_LIBGIT2_PREFIX}/lib/libgit2.a)

add_library(ketra_libgit2 INTERFACE)
add_dependencies(ketra_libgit2 ketra_libgit2_build)
target_include_directories(ketra_libgit2 SYSTEM INTERFACE ${KETRA_LIBGIT2_PREFIX}/include)
# What libgit2 itself needs of the system, without its network transports:
# sockets and the security functions.
target_link_libraries(ketra_libgit2 INTERFACE ${KETRA_LIBGIT2_PREFIX}/lib/libgit2.a
                      ${KETRA_LIBGIT2_PREFIX}/lib/libpcre2-8.a ${KETRA_LIBGIT2_PREFIX}/lib/libhttp_parser.a
                      ${KETRA_ZLIB} ws2_32 advapi32)
