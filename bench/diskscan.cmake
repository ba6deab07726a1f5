# Volume discovery over image LUNs against blkid -p, and its scaling.
add_executable(bench_diskscan ${CMAKE_CURRENT_SOURCE_DIR}/diskscan/diskscan_bench.cpp)
target_link_libraries(bench_diskscan PRIVATE xrdisks xrcommon winsim xrbench_harness)
