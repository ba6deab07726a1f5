# The debugger's command scanner over arbitrary text in every scanner state.
if(TARGET xrfsdb)
  xrfs_fuzz_target(fuzz_xrfsdb_scan ${CMAKE_CURRENT_SOURCE_DIR}/xrfsdb_scan_fuzz.cpp xrfsdb xrmeta xrcommon)
endif()
