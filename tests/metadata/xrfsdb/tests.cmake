# The debugger's tests build their B-trees with the metadata tests' in-memory
# B-tree host.
if(TARGET xrmeta AND NOT TARGET xrfsdb_test_btree_host)
  add_library(xrfsdb_test_btree_host STATIC ${PROJECT_SOURCE_DIR}/tests/metadata/btree/xrbt_test_host.cpp)
  target_link_libraries(xrfsdb_test_btree_host PUBLIC xrmeta)
  target_include_directories(xrfsdb_test_btree_host PUBLIC ${PROJECT_SOURCE_DIR}/tests/metadata/btree)
endif()
set(XRFS_TEST_EXTRA_DEPS_metadata/xrfsdb xrfsdb_test_btree_host)
