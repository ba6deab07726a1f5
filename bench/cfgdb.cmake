# The line database against plain buffered reading and writing of the same
# file, at three sizes, and its growth from one size to the next (linear);
# the library's mount-all, mount and unmount-all passes, their growth; the
# registry walks by index of the mount library's stores (linear); and the
# file-system list's scan and load of the configured file systems (linear).
add_executable(bench_cfgdb ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/cfgdb_bench.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/fslist_rows.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/mount_rows.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/registry_walk.cpp)
target_link_libraries(bench_cfgdb PRIVATE xrmountcfg xrbench_harness)
# The FSM list editor's dialog (offscreen) at three sizes of the list: a
# redisplay against the plain work it must do, and its growth (n log n); and
# a burst of folder changes against one redisplay.
add_executable(bench_cfgdb_editor ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/editor_bench.cpp)
target_link_libraries(bench_cfgdb_editor PRIVATE xrntfsmlist_ui xrbench_harness)
# The client program's name servers dialog (offscreen) at three sizes of the
# fsnameservers file: one use of the dialog grows linearly with the entries.
add_executable(bench_cfgdb_nameservers ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/nameservers_bench.cpp)
target_link_libraries(bench_cfgdb_nameservers PRIVATE xrntclnt2_ui xrbench_harness)
# The client program's mount properties sheet (offscreen) with 100 and 1,000
# configured file systems: opening it and choosing a drive against the
# library's volume list, and its growth (linear).
add_executable(bench_cfgdb_mntsheet ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/mntsheet_bench.cpp)
target_link_libraries(bench_cfgdb_mntsheet PRIVATE xrntclnt2_ui xrbench_harness)
# The client program's main dialog (offscreen) with 1,000 and 10,000
# configured file systems: a refresh against the plain work of showing that
# many rows, and its growth (linear).
add_executable(bench_cfgdb_drvlist ${CMAKE_CURRENT_SOURCE_DIR}/cfgdb/drvlist_bench.cpp)
target_link_libraries(bench_cfgdb_drvlist PRIVATE xrntclnt2_ui xrbench_harness)
