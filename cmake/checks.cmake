# Static analysis and formatting, as build targets:
#   tidy          clang-tidy over src/ and tests/, findings are errors
#   cppcheck      cppcheck over src/ and tests/ as the build compiles them
#                 (its include folders and definitions), findings are errors
#   format-check  fails on a file that .clang-format would change
#   format        rewrites the files with .clang-format

file(GLOB_RECURSE checked_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.hpp)
file(GLOB_RECURSE checked_units CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.cpp)
# The Windows file is compiled, and so checked by the compiler, only in the
# Windows build; this machine's analysers have no Windows headers.
list(FILTER checked_units EXCLUDE REGEX "_windows\\.cpp$")

# Pinned to LLVM 19, which Debian 12 and 13 both carry: one version's checks
# and formatting, whichever release a contributor is on.
find_program(CLANG_TIDY_19 NAMES clang-tidy-19)
find_program(CLANG_19 NAMES clang++-19)
# Each unit is checked apart (tidy-unit.cmake), so that the build runs as
# many at once as it has jobs, and checks again only a unit whose source,
# the sources it may include or the checks' settings changed. clang, which
# comes with clang-tidy, preprocesses a unit for the key of a remembered
# pass (SECTORPACK_TIDY_CACHE).
if(CLANG_TIDY_19)
  file(GLOB_RECURSE checked_headers CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/*.hpp ${PROJECT_SOURCE_DIR}/tests/*.hpp)
  set(tidy_stamps)
  foreach(unit IN LISTS checked_units)
    file(RELATIVE_PATH unit_name ${PROJECT_SOURCE_DIR} ${unit})
    string(REPLACE "/" "-" unit_name ${unit_name})
    set(stamp ${PROJECT_BINARY_DIR}/tidy/${unit_name}.checked)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DCLANG_TIDY=${CLANG_TIDY_19} -DCLANG=${CLANG_19}
              -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DUNIT=${unit} -DSTAMP=${stamp} -P ${CMAKE_CURRENT_LIST_DIR}/tidy-unit.cmake
      DEPENDS ${unit} ${checked_headers} ${PROJECT_SOURCE_DIR}/.clang-tidy
              ${PROJECT_SOURCE_DIR}/tests/.clang-tidy ${CMAKE_CURRENT_LIST_DIR}/tidy-unit.cmake
      COMMENT "clang-tidy ${unit_name}"
      VERBATIM)
    list(APPEND tidy_stamps ${stamp})
  endforeach()
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/tidy)
  add_custom_target(tidy DEPENDS ${tidy_stamps})
endif()

find_program(CPPCHECK NAMES cppcheck)
if(CPPCHECK)
  add_custom_target(cppcheck
    COMMAND ${CPPCHECK} --project=${PROJECT_BINARY_DIR}/compile_commands.json
            --std=c++20 --library=googletest --library=posix
            --enable=warning,style,performance,portability --inline-suppr
            --suppress=missingIncludeSystem --suppress=normalCheckLevelMaxBranches
            --error-exitcode=1 --quiet
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "cppcheck"
    VERBATIM)
endif()

find_program(CLANG_FORMAT_19 NAMES clang-format-19)
if(CLANG_FORMAT_19)
  add_custom_target(format-check
    COMMAND ${CLANG_FORMAT_19} --dry-run --Werror ${checked_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "clang-format check"
    VERBATIM)
  add_custom_target(format
    COMMAND ${CLANG_FORMAT_19} -i ${checked_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "clang-format"
    VERBATIM)
endif()
