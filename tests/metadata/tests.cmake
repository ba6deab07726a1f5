
# One test binary for the metadata subsystems: the tests of these folders.
set(XRFS_TEST_SUBDIRS_metadata inode sb btree freelist journal restorejournal fsctl)
