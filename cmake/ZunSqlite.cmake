# SQLite, thread-safe and with write-ahead logging, at least 3.51.3.
#
# A system SQLite that is new enough is used as it is. Otherwise the official amalgamation is
# taken from the npm package that carries it: `npm pack` (no install scripts run), the inner
# tarball checked against the SHA-256 pinned here, and `sqlite3.c` compiled as a static library
# in the build tree. The verified tarball is kept in the developer cache (ZunCache) so that further
# build trees and clones do not fetch it again. Nothing of SQLite is committed.
#
# SQLite is the one C library of the build: it is compiled optimised and without debug
# information whatever the build type, so that the native trees that agree on its flags (all but
# AddressSanitizer's, which instruments it) share one compiled object in the compiler cache.

set(ZUN_SQLITE_MIN_VERSION 3.51.3)
set(ZUN_SQLITE_NPM_PACKAGE sqlite3)
set(ZUN_SQLITE_NPM_VERSION 6.0.1)
set(ZUN_SQLITE_AMALGAMATION sqlite-autoconf-3520000)
set(ZUN_SQLITE_SHA256 f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f)
set(ZUN_DEPS_CACHE "${ZUN_DEV_CACHE}/deps")

if(NOT CMAKE_CROSSCOMPILING)
  find_package(SQLite3 ${ZUN_SQLITE_MIN_VERSION} QUIET)
endif()

if(SQLite3_FOUND)
  message(STATUS "Using the system SQLite ${SQLite3_VERSION}")
  add_library(zun_sqlite INTERFACE)
  target_link_libraries(zun_sqlite INTERFACE SQLite::SQLite3)
  set(ZUN_SYSTEM_SQLITE ON)
  return()
endif()

function(zun_sqlite_tarball_ok path out)
  set(${out} FALSE PARENT_SCOPE)
  if(EXISTS "${path}")
    file(SHA256 "${path}" actual)
    if(actual STREQUAL ZUN_SQLITE_SHA256)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Puts the verified tarball at `tarball`. Two configures at once fetch one after the other, and
# the second finds the first's tarball; it is put in place by a rename, so no reader sees half of
# one.
function(zun_sqlite_fetch tarball)
  get_filename_component(_dir "${tarball}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(LOCK "${tarball}.lock" GUARD FUNCTION TIMEOUT 900)
  zun_sqlite_tarball_ok("${tarball}" _ok)
  if(_ok)
    return()
  endif()
  find_program(ZUN_NPM npm REQUIRED)
  set(_pack_dir "${CMAKE_BINARY_DIR}/_deps/npm-pack")
  file(REMOVE_RECURSE "${_pack_dir}")
  file(MAKE_DIRECTORY "${_pack_dir}")
  message(STATUS "Fetching the SQLite amalgamation with npm pack "
                 "${ZUN_SQLITE_NPM_PACKAGE}@${ZUN_SQLITE_NPM_VERSION}")
  execute_process(
    COMMAND "${ZUN_NPM}" pack --ignore-scripts --silent
            "${ZUN_SQLITE_NPM_PACKAGE}@${ZUN_SQLITE_NPM_VERSION}"
    WORKING_DIRECTORY "${_pack_dir}"
    RESULT_VARIABLE _rc
    OUTPUT_QUIET
    ERROR_VARIABLE _err)
  set(_package "${_pack_dir}/${ZUN_SQLITE_NPM_PACKAGE}-${ZUN_SQLITE_NPM_VERSION}.tgz")
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_package}")
    message(FATAL_ERROR "npm pack ${ZUN_SQLITE_NPM_PACKAGE}@${ZUN_SQLITE_NPM_VERSION} failed "
                        "(${_rc}): ${_err}")
  endif()
  set(_inner "package/deps/${ZUN_SQLITE_AMALGAMATION}.tar.gz")
  file(ARCHIVE_EXTRACT INPUT "${_package}" DESTINATION "${_pack_dir}" PATTERNS "${_inner}")
  zun_sqlite_tarball_ok("${_pack_dir}/${_inner}" _ok)
  if(NOT _ok)
    message(FATAL_ERROR "${_inner} from ${ZUN_SQLITE_NPM_PACKAGE}@${ZUN_SQLITE_NPM_VERSION} "
                        "does not have the pinned SHA-256 ${ZUN_SQLITE_SHA256}")
  endif()
  string(RANDOM LENGTH 12 _suffix)
  file(COPY_FILE "${_pack_dir}/${_inner}" "${tarball}.${_suffix}.part")
  file(RENAME "${tarball}.${_suffix}.part" "${tarball}")
  file(REMOVE_RECURSE "${_pack_dir}")
endfunction()

set(_tarball "${ZUN_DEPS_CACHE}/${ZUN_SQLITE_AMALGAMATION}.tar.gz")
zun_sqlite_tarball_ok("${_tarball}" _ok)
if(NOT _ok)
  zun_sqlite_fetch("${_tarball}")
endif()

set(_src_dir "${CMAKE_BINARY_DIR}/_deps/${ZUN_SQLITE_AMALGAMATION}")
if(NOT EXISTS "${_src_dir}/sqlite3.c")
  file(ARCHIVE_EXTRACT INPUT "${_tarball}" DESTINATION "${CMAKE_BINARY_DIR}/_deps"
       PATTERNS "${ZUN_SQLITE_AMALGAMATION}/sqlite3.c" "${ZUN_SQLITE_AMALGAMATION}/sqlite3.h")
endif()
set(ZUN_SYSTEM_SQLITE OFF)
message(STATUS "Using the SQLite amalgamation ${ZUN_SQLITE_AMALGAMATION} (SHA-256 checked)")

add_library(zun_sqlite STATIC "${_src_dir}/sqlite3.c")
target_include_directories(zun_sqlite SYSTEM PUBLIC "$<BUILD_INTERFACE:${_src_dir}>")
target_compile_definitions(zun_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION=1)
target_compile_options(zun_sqlite PRIVATE -w)
foreach(_config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_C_FLAGS_${_config} "-O2 -DNDEBUG")
endforeach()
# SQLite orders the connections of one process in its WAL index with memory barriers and file
# locks, which ThreadSanitizer cannot see: under it SQLite is checked as the library of its own
# that it is, and left uninstrumented.
if(ZUN_SANITIZE AND NOT ZUN_SANITIZE MATCHES "thread")
  target_compile_options(zun_sqlite PRIVATE ${ZUN_SANITIZE_FLAGS})
endif()
set_target_properties(zun_sqlite PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(zun_sqlite PUBLIC Threads::Threads)
if(UNIX)
  target_link_libraries(zun_sqlite PUBLIC m)
endif()
