# Compiler settings shared by every target of ours. Third-party code (SQLite, GoogleTest for
# Windows) is built with its own flags and never sees these.

# The sanitizers instrument our C++; SQLite, the one C library, decides for itself (ZunSqlite).
set(ZUN_SANITIZE_FLAGS "")
if(ZUN_SANITIZE)
  set(ZUN_SANITIZE_FLAGS -fsanitize=${ZUN_SANITIZE} -fno-omit-frame-pointer
                         -fno-sanitize-recover=all)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ZUN_SANITIZE_FLAGS}>")
  add_link_options(-fsanitize=${ZUN_SANITIZE})
endif()

if(ZUN_BUILD_FUZZERS)
  # Coverage for libFuzzer in every target; the fuzz targets link the fuzzer itself.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(WIN32)
  # A missing DLL under Wine exits 53 and prints nothing: link everything in.
  add_link_options(-static)
endif()

# Applies the project's warnings and platform definitions to one of our own targets.
function(zun_target_settings target)
  # __FILE__ names sources relative to the repository, so failure reports read "suite/...": the
  # compiler is given them absolute, or relative to the build tree when ccache rewrites them.
  file(RELATIVE_PATH _up "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
                                           "-fmacro-prefix-map=${_up}/=")
  if(WIN32)
    target_compile_definitions(${target} PRIVATE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                                                 UNICODE _UNICODE)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wsign-conversion -Wnon-virtual-dtor
                                           -Wold-style-cast -Woverloaded-virtual
                                           # designated initializers rely on member defaults
                                           -Wno-missing-field-initializers)
  if(ZUN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Standard headers that most of our files include, compiled once per target.
set(ZUN_STD_HEADERS <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
                    <optional> <string> <string_view> <system_error> <utility> <vector>)

# Compiles the heavy headers that most files of one of our targets include once for the target
# (precompiled headers) instead of once per file: the standard headers above and those given.
# Every file still includes what it uses: lint reads the compile database without them.
function(zun_precompile target)
  target_precompile_headers(${target} PRIVATE ${ZUN_STD_HEADERS} ${ARGN})
endfunction()
