# Parser of the configuration language.
xrfs_fuzz_target(fuzz_cfg_parse ${CMAKE_CURRENT_SOURCE_DIR}/cfg_parse_fuzz.cpp xrcfg xrcommon)
