# clang-tidy on one unit of the build, findings as errors; on a pass,
# touches STAMP. Where SECTORPACK_TIDY_CACHE names a folder, a pass is
# remembered there under a key of all that clang-tidy reads and decides by:
# its version, the settings, the unit's flags and the unit as preprocessed
# by clang (comments and macro definitions kept, so that a NOLINT or a
# macro counts), with the source folder's path taken out. A unit whose key
# passed before passes again without being checked; any change checks it.
#   cmake -DCLANG_TIDY=... -DCLANG=... -DBUILD_DIR=... -DSOURCE_DIR=... \
#         -DUNIT=... -DSTAMP=... -P tidy-unit.cmake
cmake_minimum_required(VERSION 3.25)

set(cache $ENV{SECTORPACK_TIDY_CACHE})
if(cache AND CLANG)
  file(READ ${BUILD_DIR}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON file GET "${commands}" ${index} file)
    if(file STREQUAL UNIT)
      string(JSON command GET "${commands}" ${index} command)
      string(JSON directory GET "${commands}" ${index} directory)
      break()
    endif()
  endforeach()
  if(NOT command)
    message(FATAL_ERROR "${UNIT} is not in ${BUILD_DIR}/compile_commands.json")
  endif()
  # The unit's own flags, without the compiler and the object it makes.
  separate_arguments(flags UNIX_COMMAND "${command}")
  list(POP_FRONT flags)
  list(FIND flags -o output)
  if(output GREATER_EQUAL 0)
    list(REMOVE_AT flags ${output})
    list(REMOVE_AT flags ${output})
  endif()
  list(REMOVE_ITEM flags -c)
  execute_process(COMMAND ${CLANG} ${flags} -E -P -C -dD -w
    WORKING_DIRECTORY ${directory}
    OUTPUT_VARIABLE preprocessed
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CLANG_TIDY} --version OUTPUT_VARIABLE version COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${SOURCE_DIR}/.clang-tidy settings)
  file(READ ${SOURCE_DIR}/tests/.clang-tidy test_settings)
  string(REPLACE "${SOURCE_DIR}" "<source>" key_text
    "${version}\n${settings}\n${test_settings}\n${flags}\n${preprocessed}")
  string(SHA256 key "${key_text}")
  set(passed ${cache}/${key})
  if(EXISTS ${passed})
    file(TOUCH ${STAMP})
    return()
  endif()
endif()

execute_process(COMMAND ${CLANG_TIDY} -p ${BUILD_DIR} --quiet --warnings-as-errors=* ${UNIT}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "clang-tidy: findings in ${UNIT} (above)")
endif()
if(passed)
  file(WRITE ${passed} "${UNIT}\n")
endif()
file(TOUCH ${STAMP})
