# The command test programs: GoogleTest programs, always built for this
# machine, that run the commands at SECTORPACK_COMMAND and SECTORINFO_COMMAND
# as a user does. When the commands are built for Windows (Wine runs them),
# COMMANDS_ON_WINDOWS is true, and the tests skip the faults Windows lacks.
# Sets COMMAND_TESTS to the programs' names, fault_sweep_test apart: it
# runs each command under strace, and makes no sense under another wrapper.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

add_library(command_runner STATIC ${CMAKE_CURRENT_LIST_DIR}/command_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_support.cpp)
target_include_directories(command_runner PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(command_runner PUBLIC sectorpack_options)
target_compile_definitions(command_runner PUBLIC
  SECTORPACK_PATH="${SECTORPACK_COMMAND}" SECTORINFO_PATH="${SECTORINFO_COMMAND}"
  SECTORPACK_VERSION="${PROJECT_VERSION}" COMMANDS_ON_WINDOWS=$<BOOL:${COMMANDS_ON_WINDOWS}>)

include(${CMAKE_CURRENT_LIST_DIR}/command_test_programs.cmake)
set(COMMAND_TESTS ${COMMAND_TEST_PROGRAMS})
list(REMOVE_ITEM COMMAND_TESTS fault_sweep_test)
foreach(name IN LISTS COMMAND_TEST_PROGRAMS)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE command_runner GTest::gtest_main Threads::Threads)
endforeach()
