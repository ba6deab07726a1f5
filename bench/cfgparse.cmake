# Parsing a maximal configuration and one eight times smaller: the parse is
# linear when the time ratio stays near 8.
add_executable(bench_cfg_parse ${CMAKE_CURRENT_SOURCE_DIR}/cfgparse/cfg_parse_bench.cpp)
target_link_libraries(bench_cfg_parse PRIVATE xrcfg xrcommon xrbench_harness)
