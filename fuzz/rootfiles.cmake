# Files of the installation root that the common library reads: the
# port-range file and the brand file.
xrfs_fuzz_target(fuzz_fsports ${CMAKE_CURRENT_SOURCE_DIR}/fsports_fuzz.cpp xrcommon)
xrfs_fuzz_target(fuzz_oeminf ${CMAKE_CURRENT_SOURCE_DIR}/oeminf_fuzz.cpp xrcommon)
