# The run-time loader against the configuration library's validation: a text
# that parses and validates cleanly always loads, in modes 1, 5 and 11, each
# value as the number its text writes.
xrfs_fuzz_target(fuzz_cfg_load ${CMAKE_CURRENT_SOURCE_DIR}/cfg_load_fuzz.cpp xrserver xrcfg xrcommon)
