# B-tree blocks from arbitrary bytes: the block check and codec on every
# block, then searches, directory reading, chain walks and changes over a
# tree made of the input's blocks (the in-memory host of the tests).
if(TARGET xrmeta)
  xrfs_fuzz_target(fuzz_xrbt ${CMAKE_CURRENT_SOURCE_DIR}/xrbt_fuzz.cpp xrmeta xrcommon)
  target_sources(fuzz_xrbt PRIVATE ${PROJECT_SOURCE_DIR}/tests/metadata/btree/xrbt_test_host.cpp)
  target_include_directories(fuzz_xrbt PRIVATE ${PROJECT_SOURCE_DIR})
endif()
