# B-tree lookups and inserts in a tree of N keys and of 8N keys, on the
# in-memory host of the tests; the time ratio stays near the ratio of the
# tree depths (logarithmic), far below 8.
if(TARGET xrmeta)
  add_executable(bench_xrbt ${CMAKE_CURRENT_SOURCE_DIR}/xrbt_bench.cpp
                 ${PROJECT_SOURCE_DIR}/tests/metadata/xrbt_test_host.cpp)
  target_include_directories(bench_xrbt PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(bench_xrbt PRIVATE xrmeta xrcommon benchmark::benchmark)
endif()
