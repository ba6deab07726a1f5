# The debugger's command scanner over arbitrary text in every scanner state.
if(TARGET xrfsdb)
  xrfs_fuzz_target(fuzz_xrfsdb_scan ${CMAKE_CURRENT_SOURCE_DIR}/xrfsdb_scan_fuzz.cpp xrfsdb xrmeta xrcommon)
endif()
# The debugger's whole command language over the tests' metadata image with
# byte patches laid over its metadata blocks.
if(TARGET xrfsdb)
  xrfs_fuzz_target(fuzz_xrfsdb_cmd ${CMAKE_CURRENT_SOURCE_DIR}/xrfsdb_cmd_fuzz.cpp xrfsdb xrmeta xrcommon)
  target_sources(fuzz_xrfsdb_cmd PRIVATE ${PROJECT_SOURCE_DIR}/tests/metadata/btree/xrbt_test_host.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/metadata/xrfsdb/db_image.cpp)
  target_include_directories(fuzz_xrfsdb_cmd PRIVATE ${PROJECT_SOURCE_DIR}/tests/metadata/btree
                                                     ${PROJECT_SOURCE_DIR}/tests/metadata/xrfsdb)
endif()
