# Trace-log rotation stall: how long other writers wait while the log rotates
# with 10000 predecessors kept, against a small count, in the same run.
add_executable(bench_tracelog_rotate ${CMAKE_CURRENT_SOURCE_DIR}/tracelog/tracelog_rotate_bench.cpp)
target_link_libraries(bench_tracelog_rotate PRIVATE xrcommon xrbench_harness)
