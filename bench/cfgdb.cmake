# The line database against plain buffered reading and writing of the same
# file, at three sizes, and its growth from one size to the next (linear).
add_executable(bench_cfgdb ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/cfgdb_bench.cpp)
target_link_libraries(bench_cfgdb PRIVATE xrmountcfg xrbench_harness)
