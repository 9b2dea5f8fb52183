# Run by cpack once it has made a ZIP or a tarball: writes it again with
# its entries sorted by name, owned by root, 0755 or 0644, and, when
# SOURCE_DATE_EPOCH is set, dated by it, so that one commit gives the same archive, byte for
# byte, on any machine. cpack takes the entries in the order the file system
# lists them, which differs from one file system to another.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.zip$")
    set(format zip)
  elseif(package MATCHES "\\.tar\\.gz$")
    set(format tar.gz)
  else()
    continue()
  endif()
  set(unpacked "${package}.entries")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}")
  file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${unpacked}")
  # Extracting applies the umask: folders and programs back to 0755, the
  # rest to 0644.
  execute_process(COMMAND chmod -R u+rwX,go+rX,go-w "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  set(date_options)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND date -u -d "@$ENV{SOURCE_DATE_EPOCH}" "+%Y-%m-%d %H:%M:%S UTC"
      OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(date_options "--mtime=${date}")
  endif()
  if(format STREQUAL zip)
    # zip -X leaves out the extra fields that would carry each file's
    # change time, -D the folder entries; a ZIP's times are local, so UTC.
    find_program(ZIP zip REQUIRED)
    file(GLOB_RECURSE files RELATIVE "${unpacked}" "${unpacked}/*")
    list(SORT files)
    list(JOIN files "\n" file_list)
    file(WRITE "${unpacked}.list" "${file_list}\n")
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
      execute_process(COMMAND touch -d "@$ENV{SOURCE_DATE_EPOCH}" ${files}
        WORKING_DIRECTORY "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(REMOVE "${package}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -D -q -9 "${package}" -@
      INPUT_FILE "${unpacked}.list" WORKING_DIRECTORY "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  else()
    # GNU tar sorts, and gzip -n leaves the name and time out of its header.
    file(GLOB top_entries RELATIVE "${unpacked}" "${unpacked}/*")
    execute_process(
      COMMAND tar --sort=name --format=gnu ${date_options} --owner=0 --group=0 --numeric-owner
              -C "${unpacked}" -cf - ${top_entries}
      COMMAND gzip -9n
      OUTPUT_FILE "${package}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${unpacked}" "${unpacked}.list")
endforeach()
