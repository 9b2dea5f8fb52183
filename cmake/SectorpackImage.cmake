# sectorpack_add_image(<name> INPUT <executable-target-or-file>
#                      [OUTPUT <file>] [VERIFY])
#
# Adds a target <name>, built by default, that packs a boot image:
#   INPUT   an executable target (a linked ELF, from the project's own
#           toolchain), turned into a raw binary first with that toolchain's
#           CMAKE_OBJCOPY -O binary; or a file, a relative path being taken
#           from the current source folder (give a generated file by its
#           full path in the binary folder). INPUT is a target when it can
#           name one and a target of that name exists once the whole
#           project has been read, so the target may be defined before or
#           after this call; anything else is a file, whatever its path
#           holds (a folder, "./", a space, a comma).
#   OUTPUT  the image; <name>.img in the current binary folder by default,
#           a relative path being taken from there. The target's
#           SECTORPACK_IMAGE_FILE property gives its full path back.
#   VERIFY  also check the image against its binary with sectorinfo: the
#           step stays quiet when the check passes, and shows everything
#           the checker said when it fails.
#
# The image is rebuilt when its input changes, and only then; a build
# with nothing to do runs no step ("ninja: no work to do"). The packer
# writes to a temporary beside OUTPUT (OUTPUT.partial), renamed over it only
# once packing (and the check) succeeded; a failed pack or check removes the
# temporary and leaves an old image as it was, older than its input, so that
# no build takes it as up to date and the next build tries again. One step
# runs at a time for an image, and a temporary left by a build cut short is
# removed by the next build, and by clean. The steps run as this file in
# script mode (below). The commands are the targets sectorpack::sectorpack
# and sectorpack::sectorinfo: this machine's own, whether from
# find_package(sectorpack) or from the project built alongside.
#
# Only the image and its temporary are ever removed or replaced: an OUTPUT
# among the device nodes (/dev), or one that names a folder, fails when the
# build files are generated; at build time an OUTPUT or temporary that
# exists and is no regular file (a device node, a FIFO, a folder), or an
# OUTPUT that is INPUT by any path, fails the step with one line, with
# every generator, and is left as it is. Removing or renaming over a device
# node destroys it; flash a card after the build with the packer. A target
# INPUT that is no executable fails when the build files are generated if
# it is defined before the call, and its step with one line if after.
#
# A mistake in a call fails when the build files are generated, with an
# error that names it: no INPUT, a word the function does not know, an
# OUTPUT among the device nodes, or a component asked of
# find_package(sectorpack), which has none. Any 1.x version satisfies
# find_package(sectorpack 1.1), and an installed tree may be moved.
#
# The package lies in lib/cmake/sectorpack/ under its prefix, not in a
# multiarch folder: it describes programs of the build machine, which serve
# builds for any target, and find_package searches lib/cmake/ whatever the
# target. A cross build must run this machine's commands, never anything
# built for the target; where its toolchain file hides the build machine's
# packages (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY), give
# -Dsectorpack_DIR=PREFIX/lib/cmake/sectorpack.
#
# Built alongside (add_subdirectory, FetchContent), the same function and
# names are there and use the commands built in the tree, for native
# builds; sectorpack then installs nothing, so the project's own install
# and package hold its files alone, unless SECTORPACK_INSTALL is ON.

# Script mode: the steps of a build, each run as
#   cmake -DSECTORPACK_STEP=... -D... -P SectorpackImage.cmake
# raw-binary: SECTORPACK_OBJCOPY, SECTORPACK_INPUT (its name),
#   SECTORPACK_INPUT_TYPE, SECTORPACK_ELF, SECTORPACK_RAW
# pack: SECTORPACK_PACKER, [SECTORPACK_CHECKER,] SECTORPACK_BINARY,
#   SECTORPACK_IMAGE, SECTORPACK_LOCK
# check-output: SECTORPACK_BINARY, SECTORPACK_IMAGE, SECTORPACK_STAMP, run
#   whenever OUTPUT changed since it last passed (its stamp is older, or
#   gone), so that an OUTPUT that became no image file, or the input,
#   fails whatever the generator takes as up to date; an up-to-date build
#   runs nothing.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SECTORPACK_STEP)
  # Whether `path` is a regular file, not a FIFO, a device node or a
  # folder; CMake itself cannot tell, the system's test can.
  function(sectorpack_is_regular_file path out)
    if(CMAKE_HOST_WIN32)
      if(IS_DIRECTORY "${path}")
        set(${out} FALSE PARENT_SCOPE)
      else()
        set(${out} TRUE PARENT_SCOPE)
      endif()
      return()
    endif()
    execute_process(COMMAND test -f "${path}" RESULT_VARIABLE status)
    if(status EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
    else()
      set(${out} FALSE PARENT_SCOPE)
    endif()
  endfunction()
  function(sectorpack_refuse_unless_image_file path)
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      sectorpack_is_regular_file("${path}" regular)
      if(NOT regular)
        message(FATAL_ERROR "not an image file, left as it is: ${path} "
                            "(a device, a FIFO or a folder); no image made")
      endif()
    endif()
  endfunction()

  if(SECTORPACK_STEP STREQUAL "raw-binary")
    if(NOT SECTORPACK_INPUT_TYPE STREQUAL "EXECUTABLE")
      message(FATAL_ERROR "INPUT ${SECTORPACK_INPUT} is not an executable target; no image made")
    endif()
    if(NOT SECTORPACK_OBJCOPY)
      message(FATAL_ERROR "the toolchain has no objcopy (CMAKE_OBJCOPY) to make a raw binary of "
                          "${SECTORPACK_INPUT}; no image made")
    endif()
    execute_process(COMMAND "${SECTORPACK_OBJCOPY}" -O binary "${SECTORPACK_ELF}" "${SECTORPACK_RAW}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      file(REMOVE "${SECTORPACK_RAW}")
      message(FATAL_ERROR "no raw binary made of ${SECTORPACK_INPUT}")
    endif()
    return()
  endif()

  sectorpack_refuse_unless_image_file("${SECTORPACK_IMAGE}")
  # The image must never take the input's place, by whatever path.
  file(REAL_PATH "${SECTORPACK_BINARY}" real_binary)
  file(REAL_PATH "${SECTORPACK_IMAGE}" real_image)
  if(real_binary STREQUAL real_image)
    message(FATAL_ERROR "input and output are the same file: ${SECTORPACK_IMAGE}; no image made")
  endif()
  if(SECTORPACK_STEP STREQUAL "check-output")
    file(TOUCH "${SECTORPACK_STAMP}")
    return()
  endif()

  # One run of this step at a time for this image: two builds at once would
  # share the temporary. Any file at the temporary's name is then a leftover
  # of a run cut short, the step's own to remove.
  file(LOCK "${SECTORPACK_LOCK}" GUARD PROCESS)
  set(partial "${SECTORPACK_IMAGE}.partial")
  sectorpack_refuse_unless_image_file("${partial}")
  file(REMOVE "${partial}")
  cmake_path(GET SECTORPACK_IMAGE PARENT_PATH image_dir)
  file(MAKE_DIRECTORY "${image_dir}")
  execute_process(COMMAND "${SECTORPACK_PACKER}" "${SECTORPACK_BINARY}" "${partial}" RESULT_VARIABLE status)
  if(status EQUAL 0 AND SECTORPACK_CHECKER)
    # A build is quiet when all is well: the report is shown only on failure.
    execute_process(COMMAND "${SECTORPACK_CHECKER}" "${partial}" "${SECTORPACK_BINARY}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
    if(NOT status EQUAL 0)
      message(NOTICE "${report}")
    endif()
  endif()
  if(NOT status EQUAL 0)
    file(REMOVE "${partial}")
    message(FATAL_ERROR "no image made: ${SECTORPACK_IMAGE}")
  endif()
  file(RENAME "${partial}" "${SECTORPACK_IMAGE}")
  return()
endif()

# `path` as a literal in a generator expression's arguments, whatever it
# holds: a comma, a semicolon or a ">" would end or split an argument.
function(sectorpack_genex_literal path out)
  string(REPLACE ">" "$<ANGLE-R>" path "${path}")
  string(REPLACE "," "$<COMMA>" path "${path}")
  string(REPLACE ";" "$<SEMICOLON>" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(sectorpack_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "VERIFY" "INPUT;OUTPUT" "")
  if(arg_UNPARSED_ARGUMENTS OR arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "sectorpack_add_image(${name}): unexpected arguments: "
                        "${arg_UNPARSED_ARGUMENTS} ${arg_KEYWORDS_MISSING_VALUES}")
  endif()
  if(NOT arg_INPUT)
    message(FATAL_ERROR "sectorpack_add_image(${name}): INPUT is required")
  endif()
  if(TARGET ${arg_INPUT})
    get_target_property(input_type ${arg_INPUT} TYPE)
    if(NOT input_type STREQUAL "EXECUTABLE")
      message(FATAL_ERROR "sectorpack_add_image(${name}): INPUT ${arg_INPUT} is not an executable target")
    endif()
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "sectorpack_add_image(${name}): the toolchain has no objcopy (CMAKE_OBJCOPY) "
                          "to make a raw binary of ${arg_INPUT}")
    endif()
  endif()

  if(NOT arg_OUTPUT)
    set(arg_OUTPUT ${name}.img)
  endif()
  if(arg_OUTPUT MATCHES "[/\\]$")
    message(FATAL_ERROR "sectorpack_add_image(${name}): OUTPUT ${arg_OUTPUT} names a folder; "
                        "give the image file's name")
  endif()
  cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE OUTPUT_VARIABLE image)
  file(REAL_PATH ${image} real_image)
  if(image MATCHES "^/dev(/|$)" OR real_image MATCHES "^/dev(/|$)")
    message(FATAL_ERROR "sectorpack_add_image(${name}): OUTPUT ${arg_OUTPUT} is among the device nodes "
                        "(/dev), where an image file must not go. The function makes image files; "
                        "flash one onto a card after the build: sectorpack BIN-FILE DEVICE")
  endif()

  # INPUT is a target if it can name one and one of that name exists once
  # the whole project has been read; otherwise a file. A target's raw
  # binary is made in a folder of the function's own, where no INPUT file
  # lies, by a step that only a target's image depends on.
  cmake_path(ABSOLUTE_PATH arg_INPUT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE input_file)
  sectorpack_genex_literal("${input_file}" input_literal)
  set(step_file ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  set(own_dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/sectorpack)
  if(arg_INPUT MATCHES "^[A-Za-z0-9_.+-]+$|^[A-Za-z0-9_.+-]+::[A-Za-z0-9_.+-]+$")
    set(is_target "$<TARGET_EXISTS:${arg_INPUT}>")
    set(raw_binary ${own_dir}/${name}.bin)
    sectorpack_genex_literal("${raw_binary}" raw_literal)
    # Nothing of a target is asked of a name that is none: the expressions
    # inside $<0:...> are not evaluated.
    set(input_type "$<${is_target}:$<TARGET_PROPERTY:${arg_INPUT},TYPE>>")
    set(elf "$<${is_target}:$<$<STREQUAL:${input_type},EXECUTABLE>:$<TARGET_FILE:${arg_INPUT}>>>")
    add_custom_command(OUTPUT ${raw_binary}
      COMMAND ${CMAKE_COMMAND} -DSECTORPACK_STEP=raw-binary "-DSECTORPACK_OBJCOPY=${CMAKE_OBJCOPY}"
              -DSECTORPACK_INPUT=${arg_INPUT} "-DSECTORPACK_INPUT_TYPE=${input_type}"
              "-DSECTORPACK_ELF=${elf}" -DSECTORPACK_RAW=${raw_binary} -P ${step_file}
      DEPENDS "$<${is_target}:${arg_INPUT}>" ${step_file}
      COMMENT "Making the raw binary of ${arg_INPUT}"
      VERBATIM)
    set(binary "$<IF:${is_target},${raw_literal},${input_literal}>")
  else()
    set(binary "${input_file}")
  endif()

  file(MAKE_DIRECTORY ${own_dir})
  set(checker)
  set(commands sectorpack::sectorpack)
  if(arg_VERIFY)
    set(checker -DSECTORPACK_CHECKER=$<TARGET_FILE:sectorpack::sectorinfo>)
    list(APPEND commands sectorpack::sectorinfo)
  endif()
  add_custom_command(OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -DSECTORPACK_STEP=pack -DSECTORPACK_PACKER=$<TARGET_FILE:sectorpack::sectorpack>
            ${checker} "-DSECTORPACK_BINARY=${binary}" -DSECTORPACK_IMAGE=${image}
            -DSECTORPACK_LOCK=${own_dir}/${name}.lock -P ${step_file}
    DEPENDS "${binary}" ${commands} ${step_file}
    COMMENT "Packing the boot image ${arg_OUTPUT}"
    VERBATIM)
  # Whatever replaces OUTPUT (a FIFO, a folder, a node) is newer than the
  # stamp of its last check, which runs again.
  set(checked ${own_dir}/${name}.checked)
  add_custom_command(OUTPUT ${checked}
    COMMAND ${CMAKE_COMMAND} -DSECTORPACK_STEP=check-output "-DSECTORPACK_BINARY=${binary}"
            -DSECTORPACK_IMAGE=${image} -DSECTORPACK_STAMP=${checked} -P ${step_file}
    DEPENDS ${image} ${step_file}
    COMMENT "Checking the boot image ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${checked})
  set_target_properties(${name} PROPERTIES SECTORPACK_IMAGE_FILE ${image}
    ADDITIONAL_CLEAN_FILES "${image}.partial;${own_dir}/${name}.lock")
endfunction()
