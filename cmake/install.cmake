# What is installed, and the package cpack makes of it.
#   Linux:   bin/sectorpack, bin/sectorinfo and their man pages, compressed
#            as Debian has them, in share/man/man1/; cpack makes a .deb.
#   Windows: a flat folder with both .exe files, the README, LICENSE,
#            CHANGELOG.md and the man pages as plain text; cpack makes
#            sectorpack-VERSION-win64.zip.
# The pages get the project's version in the build.
include(GNUInstallDirs)

if(WIN32)
  find_program(GROFF groff REQUIRED)
endif()
file(GLOB man_page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.1)
foreach(source IN LISTS man_page_sources)
  cmake_path(GET source FILENAME page_name)
  set(page ${PROJECT_BINARY_DIR}/doc/${page_name})
  configure_file(${source} ${page} @ONLY)
  if(WIN32)
    # Windows has no man: render the page to UTF-8 text, without the
    # overstriking a terminal pager would turn into bold and underline.
    set(rendered ${page}.txt)
    add_custom_command(OUTPUT ${rendered}
      COMMAND ${GROFF} -man -t -Tutf8 -P-cbou ${page} > ${rendered}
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
set(CPACK_PACKAGE_CONTACT "sectorpack developers <sectorpack@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack a raw binary into a boot image of whole sectors, and check one")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS sectorpack sectorinfo RUNTIME DESTINATION .)
  install(FILES ${rendered_pages} ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
                ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME sectorpack-${PROJECT_VERSION}-win64)
else()
  install(TARGETS sectorpack sectorinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${rendered_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
include(CPack)
