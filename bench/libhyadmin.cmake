# The administration library's request rate, 8 threads on 8 FSM handles
# against 1, on the stand-in cluster.
add_executable(bench_admin ${CMAKE_CURRENT_SOURCE_DIR}/admin/admin_bench.cpp)
target_link_libraries(bench_admin PRIVATE hyadmin_static xrpeer xrbench_harness)
# The administration console's window (offscreen) with 1,000 and 10,000
# active FSMs listed: View, Refresh against a plain tree of the same nodes,
# and its growth (linear).
add_executable(bench_admin_console ${CMAKE_CURRENT_SOURCE_DIR}/admin/console_tree_bench.cpp)
target_link_libraries(bench_admin_console PRIVATE xradmin_ui xrbench_harness)
