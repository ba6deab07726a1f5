
# One test binary for the metadata subsystems: the tests of these folders.
set(XRFS_TEST_SUBDIRS_metadata inode sb btree freelist journal restorejournal fsctl)
# Metadata over the physical I/O layer asks the stand-in name server for disks.
set(XRFS_TEST_EXTRA_DEPS_metadata xrfs_test_peer xrpeer)
# The restore journal's life program (its crash harness starts it).
include(${CMAKE_CURRENT_SOURCE_DIR}/metadata/restorejournal/life/life.cmake)
