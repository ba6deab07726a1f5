# Arbitrary peer bytes into the disk-list entry decoder.
xrfs_fuzz_target(fuzz_nsdisk ${CMAKE_CURRENT_SOURCE_DIR}/nsdisk_fuzz.cpp xrcommon)
