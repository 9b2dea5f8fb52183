# The command test programs: GoogleTest programs, always built for this
# machine, that run the commands at SECTORPACK_COMMAND and SECTORINFO_COMMAND
# as a user does. When the commands are built for Windows (Wine runs them),
# COMMANDS_ON_WINDOWS is true, and the tests skip the faults Windows lacks.
# The programs are registered as tests where this is included.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# What the tests share, a file per job: running the commands, strace's
# logs, scratch files, the expected texts and images, test devices, and
# terminals.
add_library(command_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/command_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strace_log.cpp ${CMAKE_CURRENT_LIST_DIR}/scratch_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/expected_output.cpp ${CMAKE_CURRENT_LIST_DIR}/device_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal_support.cpp)
target_include_directories(command_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(command_test_support PUBLIC sectorpack_options)
# The build's paths are the library's own: objects that do not name them
# are the same wherever the build is, and a compiler cache serves them.
target_compile_definitions(command_test_support
  PRIVATE SECTORPACK_PATH="${SECTORPACK_COMMAND}" SECTORINFO_PATH="${SECTORINFO_COMMAND}"
  PUBLIC SECTORPACK_VERSION="${PROJECT_VERSION}" COMMANDS_ON_WINDOWS=$<BOOL:${COMMANDS_ON_WINDOWS}>)

include(${CMAKE_CURRENT_LIST_DIR}/command_test_programs.cmake)
foreach(name IN LISTS COMMAND_TEST_PROGRAMS)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  if(name IN_LIST EVERY_DISK_TEST_PROGRAMS)
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/every_disk_main.cpp)
    target_link_libraries(${name} PRIVATE command_test_support GTest::gtest Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE command_test_support GTest::gtest_main Threads::Threads)
  endif()
endforeach()

# A card that misbehaves on purpose, served by FUSE (Debian: libfuse3-dev,
# and fuse3 to mount it). Without the library the tests that need it skip,
# each saying so in one line.
find_path(SECTORPACK_FUSE3_INCLUDE_DIR fuse3/fuse.h)
find_library(SECTORPACK_FUSE3_LIBRARY fuse3)
if(SECTORPACK_FUSE3_INCLUDE_DIR AND SECTORPACK_FUSE3_LIBRARY AND NOT COMMANDS_ON_WINDOWS)
  add_executable(misbehaving_card ${CMAKE_CURRENT_LIST_DIR}/misbehaving_card.cpp)
  target_include_directories(misbehaving_card PRIVATE ${SECTORPACK_FUSE3_INCLUDE_DIR})
  target_link_libraries(misbehaving_card PRIVATE sectorpack_options ${SECTORPACK_FUSE3_LIBRARY})
  target_compile_definitions(command_test_support PRIVATE MISBEHAVING_CARD_PATH="$<TARGET_FILE:misbehaving_card>")
  foreach(name IN LISTS COMMAND_TEST_PROGRAMS)
    add_dependencies(${name} misbehaving_card)
  endforeach()
else()
  target_compile_definitions(command_test_support PRIVATE MISBEHAVING_CARD_PATH="")
endif()
