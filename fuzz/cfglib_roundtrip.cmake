# Writer round trip of the configuration library: parse, write, parse again.
xrfs_fuzz_target(fuzz_cfg_roundtrip ${CMAKE_CURRENT_SOURCE_DIR}/cfg_roundtrip_fuzz.cpp xrcfg xrcommon)
