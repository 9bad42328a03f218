# cpack: from a native build two .deb packages, "zun" (the program, its man page and completions,
# the README, the copyright and the self-check result_variants under /usr/lib/zun) and "zun-dev"
# (the headers, the static libraries and the CMake package); from the Windows build a ZIP of the
# program, its PowerShell completion, the README and the self-check. The packages land in the
# build tree's "packages" folder.

set(CPACK_PACKAGE_NAME zun)
set(CPACK_PACKAGE_VENDOR "zun")
set(CPACK_PACKAGE_CONTACT "zun developers <zun-developers@zun.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")

if(WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION . COMPONENT program)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_COMPONENTS_ALL program)  # the library is for native builds' users
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGE_FILE_NAME "zun-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
else()
  set(_doc "${CMAKE_INSTALL_DATADIR}/doc")
  # A native package: its changelog is changelog.gz.
  configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in"
                 "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
                     COMMAND gzip -9nkf "${CMAKE_BINARY_DIR}/packaging/changelog"
                     DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog" VERBATIM)
  add_custom_target(zun_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
  foreach(component program dev)
    set(_package zun)
    if(component STREQUAL "dev")
      set(_package zun-dev)
    endif()
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright"
                  "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
            DESTINATION "${_doc}/${_package}" COMPONENT ${component})
  endforeach()
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${_doc}/zun" COMPONENT program)
  # Each tag that lintian would give the program, explained.
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME zun COMPONENT program)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME zun)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME zun-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
      "Messages between the coding-agent sessions on one machine\n"
      "zun lets several AI coding-agent sessions on one machine (owls)\n"
      "find each other and pass messages, through their agent host's\n"
      "hooks or a listener, with nothing lost.")
  set(CPACK_COMPONENT_DEV_DESCRIPTION
      "zun's library, for programs that speak to owls\n"
      "The headers, the static libraries and the CMake package\n"
      "(find_package(zun)) of the library behind zun.")
endif()
include(CPack)
