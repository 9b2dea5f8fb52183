# What is installed, and the package cpack makes of it.
#   Linux:   bin/sectorpack, bin/sectorinfo, their man pages compressed in
#            share/man/man1/, their bash completion in
#            share/bash-completion/completions/, the CMake package in lib/cmake/sectorpack/,
#            and the manual's Makefile rules in share/doc/sectorpack/examples/.
#            A dynamic build makes a .deb, with Debian's copyright and
#            changelog in share/doc/sectorpack/. A static build runs on any
#            Linux of its architecture and makes a relocatable tarball,
#            sectorpack-VERSION-linux-ARCH.tar.gz, with README.md, LICENSE
#            and CHANGELOG.md in share/doc/sectorpack/.
#   Windows: a flat folder with both .exe files, the README for Windows,
#            LICENSE, CHANGELOG.md and the man pages as plain text; cpack
#            makes sectorpack-VERSION-win64.zip.
# The pages get the project's version in the build.
include(GNUInstallDirs)

# Every package's folders are 0755, whatever the umask of the build, and
# the ZIP's and tarballs' entries are sorted and owned by root.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-entries.cmake)

if(WIN32)
  find_program(GROFF groff REQUIRED)
endif()
# The pages are dated with the release they describe: the date of the
# CHANGELOG's newest heading, which must be this version's.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md newest_heading REGEX "^## " LIMIT_COUNT 1)
if(NOT newest_heading MATCHES "^## ([0-9.]+) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$"
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest heading must be \"## ${PROJECT_VERSION} (YYYY-MM-DD)\", "
                      "the release the manual pages are dated with; it is \"${newest_heading}\"")
endif()
set(SECTORPACK_RELEASE_DATE ${CMAKE_MATCH_2})
file(GLOB man_page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.1)
foreach(source IN LISTS man_page_sources)
  cmake_path(GET source FILENAME page_name)
  set(page ${PROJECT_BINARY_DIR}/doc/${page_name})
  configure_file(${source} ${page} @ONLY)
  if(WIN32)
    # Windows has no man: render the page to plain ASCII text, without the
    # overstriking a terminal pager would turn into bold and underline, and
    # without hyphenation, so that what is copied from it works as typed;
    # and with W set, which leaves out what holds on Linux only.
    set(rendered ${page}.txt)
    add_custom_command(OUTPUT ${rendered}
      COMMAND ${GROFF} -man -t -Tascii -rHY=0 -rW1 -P-cbou ${page} > ${rendered}
      DEPENDS ${page}
      VERBATIM)
  else()
    set(rendered ${page}.gz)
    add_custom_command(OUTPUT ${rendered}
      COMMAND gzip -9nc ${page} > ${rendered}
      DEPENDS ${page}
      VERBATIM)
  endif()
  list(APPEND rendered_pages ${rendered})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${rendered_pages})

set(CPACK_PACKAGE_NAME sectorpack)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack a raw binary into a boot image of whole sectors, and check one")
# The package's extended description: lines under 80 characters, an empty
# line between paragraphs.
set(CPACK_PACKAGE_DESCRIPTION [[sectorpack turns a raw binary, such as a boot loader or a firmware image made
with objcopy, into a boot image: a 16-byte header that carries a sector
count, then the binary zero-padded to whole 512-byte sectors. It streams its
input into a file with memory that does not grow with it, and every failure
is loud: a message and a non-zero status. A failed run leaves a file
incomplete and does not delete it, since it may be a device. A card is
written only once the whole input has been read and the card found large
enough, and is read back before its header goes on: it keeps its old image
whole or holds no image at all, never a header over a partial one. A disk
that is no card is written only when asked.

sectorinfo reads an image back, prints its sector count and sizes, and
checks it, and its payload against the binary, before it is flashed.]])
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS sectorpack sectorpack_sectorinfo RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/README-windows.md DESTINATION . RENAME README.md)
  install(FILES ${rendered_pages} ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME sectorpack-${PROJECT_VERSION}-win64)
else()
  install(TARGETS sectorpack sectorpack_sectorinfo EXPORT sectorpackTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${rendered_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The shell completion, under each command's name, where bash-completion
  # loads it from.
  foreach(command IN ITEMS sectorpack sectorinfo)
    install(FILES ${PROJECT_SOURCE_DIR}/completion/sectorpack.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${command})
  endforeach()

  # The CMake package: find_package(sectorpack) gives the imported commands
  # and sectorpack_add_image(). The same major version is compatible, and
  # the commands serve builds for any target, so the version file ignores
  # the consumer's pointer size. For the same reason the package is not in
  # a multiarch folder: it describes programs of the build machine, not
  # libraries of one architecture, and lib/cmake/ is searched for every
  # target, cross builds included.
  include(CMakePackageConfigHelpers)
  set(cmake_package_dir lib/cmake/${PROJECT_NAME})
  install(EXPORT sectorpackTargets NAMESPACE sectorpack:: DESTINATION ${cmake_package_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/sectorpackConfig.cmake.in
    ${PROJECT_BINARY_DIR}/sectorpackConfig.cmake INSTALL_DESTINATION ${cmake_package_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/sectorpackConfigVersion.cmake
    COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  install(FILES ${PROJECT_BINARY_DIR}/sectorpackConfig.cmake ${PROJECT_BINARY_DIR}/sectorpackConfigVersion.cmake
                ${PROJECT_SOURCE_DIR}/cmake/SectorpackImage.cmake
          DESTINATION ${cmake_package_dir})

  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/examples/Makefile DESTINATION ${doc_dir}/examples)
  if(SECTORPACK_STATIC)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
            DESTINATION ${doc_dir})
    set(CPACK_GENERATOR TGZ)
    set(CPACK_PACKAGE_FILE_NAME sectorpack-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  else()
    # Debian's policy: a machine-readable copyright file, made from LICENSE,
    # and the changelog, made from CHANGELOG.md, compressed.
    set(SECTORPACK_DEB_MAINTAINER "sectorpack developers <sectorpack-devel@lists.sectorpack.org>"
        CACHE STRING "The Maintainer field of the Debian package: NAME <EMAIL>")
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
    string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license_text}")
    set(copyright_holder "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" license_body "${license_text}")
    string(STRIP "${license_body}" license_body)
    string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
    string(REGEX REPLACE "\n" "\n " license_body "${license_body}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${copyright_holder}
License: Expat
 ${license_body}
")
    set(debian_changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
    add_custom_command(OUTPUT ${debian_changelog}
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/debian-changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${SECTORPACK_DEB_MAINTAINER} | gzip -9n > ${debian_changelog}
      DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian-changelog
      VERBATIM)
    add_custom_target(debian_changelog ALL DEPENDS ${debian_changelog})
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${debian_changelog} DESTINATION ${doc_dir})
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SECTORPACK_DEB_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION devel)
    find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(CMAKE_CROSSCOMPILING)
      # Made for another architecture (the toolchain file names it as
      # Debian does), whose C library dpkg-shlibdeps cannot read here: the
      # one dependency is stated, the newest symbol version the commands
      # need (GLIBC_2.34, from threads), which the package test holds.
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
      set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
    elseif(DPKG_SHLIBDEPS)
      set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
  endif()
endif()
# Only the top-level project's cpack: one that builds this project alongside
# keeps its own.
if(PROJECT_IS_TOP_LEVEL)
  include(CPack)
endif()
