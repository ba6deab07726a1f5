# The line database over any file, in each of its three modes.
xrfs_fuzz_target(fuzz_cfgdb ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb_fuzz.cpp xrmountcfg)
# The mount import file (an options file) into a mount record and its checks.
xrfs_fuzz_target(fuzz_mntimport ${CMAKE_CURRENT_SOURCE_DIR}/mntimport_fuzz.cpp xrmountcfg)
