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
