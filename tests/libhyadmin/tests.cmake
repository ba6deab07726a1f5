# The administration library's tests run against the in-process stand-in
# peer, and one test reads the exports of the built libhyadmin.so (and loads
# it): its path comes in as HYADMIN_SO_PATH, and the test binary depends on it.
add_library(libhyadmin_test_so INTERFACE)
target_compile_definitions(libhyadmin_test_so INTERFACE HYADMIN_SO_PATH="$<TARGET_FILE:hyadmin>")
add_dependencies(libhyadmin_test_so hyadmin)
set(XRFS_TEST_EXTRA_DEPS_libhyadmin xrfs_test_peer xrpeer libhyadmin_test_so ${CMAKE_DL_LIBS})
# A program of its own that loads and unloads libhyadmin.so in cycles, so a
# test sees the library unloaded in a process it was never pinned in.
add_executable(hyadmin_unload_cycles ${CMAKE_CURRENT_SOURCE_DIR}/libhyadmin/loader/unload_cycles.cpp)
target_link_libraries(hyadmin_unload_cycles PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(libhyadmin_test_so INTERFACE
                           HYADMIN_UNLOAD_CYCLES_PATH="$<TARGET_FILE:hyadmin_unload_cycles>")
add_dependencies(libhyadmin_test_so hyadmin_unload_cycles)
# A program that loads libhyadmin.so and ends as programs do (exit with the
# library loaded, a fork while another thread unloads it), and a library
# whose unload handler runs a check of that program's after libhyadmin.so's
# own unload handler.
add_library(hyadmin_exit_check SHARED ${CMAKE_CURRENT_SOURCE_DIR}/libhyadmin/loader/exit_check.cpp)
add_executable(hyadmin_process_end ${CMAKE_CURRENT_SOURCE_DIR}/libhyadmin/loader/process_end.cpp)
target_link_libraries(hyadmin_process_end PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(libhyadmin_test_so INTERFACE
                           HYADMIN_EXIT_CHECK_PATH="$<TARGET_FILE:hyadmin_exit_check>"
                           HYADMIN_PROCESS_END_PATH="$<TARGET_FILE:hyadmin_process_end>")
add_dependencies(libhyadmin_test_so hyadmin_exit_check hyadmin_process_end)
# A program whose long-lived thread starts the library that its main thread
# then unloads, in cycles.
add_executable(hyadmin_worker_unload ${CMAKE_CURRENT_SOURCE_DIR}/libhyadmin/loader/worker_unload.cpp)
target_link_libraries(hyadmin_worker_unload PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(libhyadmin_test_so INTERFACE
                           HYADMIN_WORKER_UNLOAD_PATH="$<TARGET_FILE:hyadmin_worker_unload>")
add_dependencies(libhyadmin_test_so hyadmin_worker_unload)
