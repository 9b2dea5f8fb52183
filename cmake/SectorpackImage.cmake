# sectorpack_add_image(<name> INPUT <executable-target-or-file>
#                      [OUTPUT <file>] [VERIFY])
#
# Adds a target <name>, built by default, that packs a boot image:
#   INPUT   an executable target (a linked ELF, from the project's own
#           toolchain), turned into a raw binary first with that toolchain's
#           CMAKE_OBJCOPY -O binary; or a file, a relative path being taken
#           from the current source folder (give a generated file by its
#           full path in the binary folder).
#   OUTPUT  the image; <name>.img in the current binary folder by default,
#           a relative path being taken from there. The target's
#           SECTORPACK_IMAGE_FILE property gives its full path back.
#   VERIFY  also check the image against its binary with sectorinfo.
#
# The image is rebuilt when its input changes, and only then. The packer
# writes to a temporary beside OUTPUT, renamed over it only once packing
# (and the check) succeeded, and an old image is removed first: a failed
# build leaves nothing at OUTPUT that looks up to date, and the next build
# tries again. The commands are the targets sectorpack::sectorpack and
# sectorpack::sectorinfo: this machine's own, whether from
# find_package(sectorpack) or from the project built alongside.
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
    set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
    add_custom_command(OUTPUT ${binary}
      COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${arg_INPUT}> ${binary}
      DEPENDS ${arg_INPUT}
      COMMENT "Making the raw binary ${name}.bin of ${arg_INPUT}"
      VERBATIM)
  else()
    cmake_path(ABSOLUTE_PATH arg_INPUT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE binary)
  endif()

  if(NOT arg_OUTPUT)
    set(arg_OUTPUT ${name}.img)
  endif()
  cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} OUTPUT_VARIABLE image)
  set(partial ${image}.partial)
  cmake_path(GET image PARENT_PATH image_dir)

  set(check_command)
  set(commands sectorpack::sectorpack)
  if(arg_VERIFY)
    set(check_command COMMAND sectorpack::sectorinfo ${partial} ${binary})
    list(APPEND commands sectorpack::sectorinfo)
  endif()
  add_custom_command(OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${image_dir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${image}
    COMMAND sectorpack::sectorpack ${binary} ${partial}
    ${check_command}
    COMMAND ${CMAKE_COMMAND} -E rename ${partial} ${image}
    DEPENDS ${binary} ${commands}
    COMMENT "Packing the boot image ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_target_properties(${name} PROPERTIES SECTORPACK_IMAGE_FILE ${image})
endfunction()
