# The command test programs, each built from tests/NAME.cpp: the one list,
# read by the native build (command_tests.cmake) and by a cross build,
# which builds them in host/ and runs them under the target's emulator.
# fault_sweep_test is last: it runs each command under strace, and makes
# no sense under another wrapper.
set(COMMAND_TEST_PROGRAMS
  sectorpack_test
  sectorinfo_test
  command_line_test
  flash_test
  cards_test
  several_cards_test
  station_test
  pack_records_test
  verify_test
  identity_test
  devices_folder_test
  device_fault_sweep_test
  fault_sweep_test)
# Those whose tests take a fixed disk (a zram device) or list every disk,
# which reads every card's first block, and cards_test and station_test,
# whose cards' logs must show their flash alone: one at a time, under the
# CTest resource lock sectorpack_every_disk within a run, and across the
# runs on the machine under the lock their entry point takes
# (every_disk_main.cpp).
set(EVERY_DISK_TEST_PROGRAMS cards_test several_cards_test verify_test identity_test station_test)
# Those whose loop devices wait unbound (a station's empty slots), which
# another test's losetup --find would take: each runs with no other test
# beside it (RUN_SERIAL), and across the runs on the machine under the
# lock of the programs above, which losetup --find takes there too.
set(SERIAL_TEST_PROGRAMS station_test)
