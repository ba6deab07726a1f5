# The file-system list scans the stand-in peer over loopback; the services
# tests run the stand-in counter tools, whose folder reaches the test binary
# through the interface library below (which also has them built first).
add_library(mountcfg_test_tools INTERFACE)
target_compile_definitions(mountcfg_test_tools INTERFACE
                           COUNTERTOOLS_DIR="$<TARGET_FILE_DIR:lodctr>")
add_dependencies(mountcfg_test_tools lodctr unlodctr)
set(XRFS_TEST_EXTRA_DEPS_mountcfg xrfs_test_peer xrpeer mountcfg_test_tools)

# The helper processes of the service and share tests across processes.
add_executable(client_racer ${CMAKE_CURRENT_SOURCE_DIR}/mountcfg/racer/client_racer.cpp)
target_include_directories(client_racer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(client_racer PRIVATE xrmountcfg)
target_compile_definitions(mountcfg_test_tools INTERFACE
                           CLIENT_RACER_PATH="$<TARGET_FILE:client_racer>")
add_dependencies(mountcfg_test_tools client_racer)
