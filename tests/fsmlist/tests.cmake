# The helper process of the FSM list's tests across processes.
add_executable(fsmlist_racer ${CMAKE_CURRENT_SOURCE_DIR}/fsmlist/racer/fsmlist_racer.cpp)
target_include_directories(fsmlist_racer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fsmlist_racer PRIVATE xrfsmlist)
add_library(fsmlist_test_tools INTERFACE)
target_compile_definitions(fsmlist_test_tools INTERFACE
                           FSMLIST_RACER_PATH="$<TARGET_FILE:fsmlist_racer>")
add_dependencies(fsmlist_test_tools fsmlist_racer)
set(XRFS_TEST_EXTRA_DEPS_fsmlist fsmlist_test_tools)
