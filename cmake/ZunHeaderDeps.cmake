# The header-only dependencies from Debian's packages: nlohmann/json, standalone asio, CLI11.
#
# Each build, native or cross, sees them through a folder of links in its own tree, never
# through /usr/include as a whole: the mingw-w64 compiler must not pick up Linux headers.

set(_links "${CMAKE_BINARY_DIR}/_deps/header-links")
file(MAKE_DIRECTORY "${_links}")

function(zun_link_host_header entry probe)
  find_path(_dir_${entry} "${probe}" PATHS /usr/include /usr/local/include
            NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT _dir_${entry})
    message(FATAL_ERROR "${probe} not found: install the package that provides it "
                        "(scripts/install-deps.sh)")
  endif()
  if(NOT EXISTS "${_links}/${entry}")
    file(CREATE_LINK "${_dir_${entry}}/${entry}" "${_links}/${entry}" SYMBOLIC)
  endif()
endfunction()

zun_link_host_header(nlohmann nlohmann/json.hpp)
zun_link_host_header(asio.hpp asio.hpp)
zun_link_host_header(asio asio/version.hpp)
zun_link_host_header(CLI CLI/CLI.hpp)

add_library(zun_json INTERFACE)
target_include_directories(zun_json SYSTEM INTERFACE "${_links}")

add_library(zun_cli11 INTERFACE)
target_include_directories(zun_cli11 SYSTEM INTERFACE "${_links}")

add_library(zun_asio INTERFACE)
target_include_directories(zun_asio SYSTEM INTERFACE "${_links}")
target_compile_definitions(zun_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  target_link_libraries(zun_asio INTERFACE ws2_32 mswsock)
endif()
