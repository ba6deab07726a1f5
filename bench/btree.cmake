# B-tree inserts and lookups on a lean in-memory host against an in-memory
# SQLite table with the same keys and records.
if(TARGET xrmeta)
  add_executable(bench_btree ${CMAKE_CURRENT_SOURCE_DIR}/btree/btree_bench.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/btree/mem_tree.cpp)
  target_link_libraries(bench_btree PRIVATE xrmeta xrcommon xrbench_harness SQLite::SQLite3)
endif()
