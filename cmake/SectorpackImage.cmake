# sectorpack_add_image(<name> INPUT <executable-target-or-file>
#                      [OUTPUT <file>] [VERIFY])
#
# Adds a target <name>, built by default, that packs a boot image:
#   INPUT   an executable target (a linked ELF, from the project's own
#           toolchain), turned into a raw binary first with that toolchain's
#           CMAKE_OBJCOPY -O binary; or a file, a relative path being taken
#           from the current source folder (give a generated file by its
#           full path in the binary folder). Which of the two it is, is
#           decided when the build files are generated, so the target may
#           be defined before or after this call.
#   OUTPUT  the image; <name>.img in the current binary folder by default,
#           a relative path being taken from there. The target's
#           SECTORPACK_IMAGE_FILE property gives its full path back.
#   VERIFY  also check the image against its binary with sectorinfo, which
#           prints nothing when the check passes, and everything the
#           checker said when it fails.
#
# The image is rebuilt when its input changes, and only then. The packer
# writes to a temporary beside OUTPUT, renamed over it only once packing
# (and the check) succeeded, and an old image is removed first; a failed
# pack or check removes the temporary too. A failed build leaves nothing
# behind, nothing at OUTPUT that looks up to date, and the next build tries
# again. The steps run as this file in script mode (below). The commands are
# the targets sectorpack::sectorpack and sectorpack::sectorinfo: this
# machine's own, whether from find_package(sectorpack) or from the project
# built alongside.
#
# Only image files are ever removed or replaced: an OUTPUT among the device
# nodes (/dev) fails when the build files are generated, and at build time
# an OUTPUT that exists with no bytes in it (a device node, a FIFO: no image
# is empty) fails the step and is left as it is. Removing or renaming over a
# device node destroys it; flash a card after the build with the packer.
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

# Script mode: one image step of a build, run as
#   cmake -DSECTORPACK_PACKER=... [-DSECTORPACK_CHECKER=...] -DSECTORPACK_BINARY=...
#         -DSECTORPACK_IMAGE=... -P SectorpackImage.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SECTORPACK_IMAGE)
  set(partial ${SECTORPACK_IMAGE}.partial)
  # CMake cannot tell a device from a file, but it reads a file's size
  # without opening it, on every host: a device node or a FIFO has none.
  foreach(existing IN ITEMS ${SECTORPACK_IMAGE} ${partial})
    if(EXISTS ${existing})
      file(SIZE ${existing} existing_size)
      if(IS_DIRECTORY ${existing} OR existing_size EQUAL 0)
        message(FATAL_ERROR "not an image file, left as it is: ${existing} "
                            "(a device, a FIFO, a folder or an empty file); no image made")
      endif()
    endif()
  endforeach()
  cmake_path(GET SECTORPACK_IMAGE PARENT_PATH image_dir)
  file(MAKE_DIRECTORY ${image_dir})
  file(REMOVE ${SECTORPACK_IMAGE})
  execute_process(COMMAND ${SECTORPACK_PACKER} ${SECTORPACK_BINARY} ${partial} RESULT_VARIABLE status)
  if(status EQUAL 0 AND SECTORPACK_CHECKER)
    # A build is quiet when all is well: the report is shown only on failure.
    execute_process(COMMAND ${SECTORPACK_CHECKER} ${partial} ${SECTORPACK_BINARY} RESULT_VARIABLE status
                    OUTPUT_VARIABLE report ERROR_VARIABLE report)
    if(NOT status EQUAL 0)
      message(NOTICE "${report}")
    endif()
  endif()
  if(NOT status EQUAL 0)
    file(REMOVE ${partial})
    message(FATAL_ERROR "no image made: ${SECTORPACK_IMAGE}")
  endif()
  file(RENAME ${partial} ${SECTORPACK_IMAGE})
  return()
endif()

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

  # INPUT is a target if one of that name exists once the whole project has
  # been read; otherwise a file. The raw binary of a target is made here,
  # by a step that only a target's image depends on.
  set(is_target "$<TARGET_EXISTS:${arg_INPUT}>")
  set(raw_binary ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  if(CMAKE_OBJCOPY)
    add_custom_command(OUTPUT ${raw_binary}
      COMMAND ${CMAKE_OBJCOPY} -O binary "$<${is_target}:$<TARGET_FILE:${arg_INPUT}>>" ${raw_binary}
      DEPENDS "$<${is_target}:${arg_INPUT}>"
      COMMENT "Making the raw binary ${name}.bin of ${arg_INPUT}"
      VERBATIM)
  endif()
  cmake_path(ABSOLUTE_PATH arg_INPUT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE input_file)
  set(binary "$<IF:${is_target},${raw_binary},${input_file}>")

  if(NOT arg_OUTPUT)
    set(arg_OUTPUT ${name}.img)
  endif()
  cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE OUTPUT_VARIABLE image)
  file(REAL_PATH ${image} real_image)
  if(image MATCHES "^/dev(/|$)" OR real_image MATCHES "^/dev(/|$)")
    message(FATAL_ERROR "sectorpack_add_image(${name}): OUTPUT ${arg_OUTPUT} is among the device nodes "
                        "(/dev), where an image file must not go. The function makes image files; "
                        "flash one onto a card after the build: sectorpack BIN-FILE DEVICE")
  endif()

  set(checker)
  set(commands sectorpack::sectorpack)
  if(arg_VERIFY)
    set(checker -DSECTORPACK_CHECKER=$<TARGET_FILE:sectorpack::sectorinfo>)
    list(APPEND commands sectorpack::sectorinfo)
  endif()
  add_custom_command(OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -DSECTORPACK_PACKER=$<TARGET_FILE:sectorpack::sectorpack> ${checker}
            -DSECTORPACK_BINARY=${binary} -DSECTORPACK_IMAGE=${image} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${binary} ${commands} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Packing the boot image ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_target_properties(${name} PROPERTIES SECTORPACK_IMAGE_FILE ${image})
endfunction()
