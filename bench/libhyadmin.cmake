# The administration library's request rate, 8 threads on 8 FSM handles
# against 1, on the stand-in cluster.
add_executable(bench_admin ${CMAKE_CURRENT_SOURCE_DIR}/admin/admin_bench.cpp)
target_link_libraries(bench_admin PRIVATE hyadmin_static xrpeer xrbench_harness)
