# Every writer that replaces a file or a stored record, killed at its steps
# or failing at its file calls: the configuration, mount, FSM list and
# labeler libraries, the administration library's configuration wrappers and
# the host store.
# The writer program of the race test saves and reads one file in processes of
# its own; the test finds it through the definition below.
set(_crash_dir ${CMAKE_CURRENT_SOURCE_DIR}/crash)
add_executable(replace_racer ${_crash_dir}/racer/replace_racer.cpp)
target_include_directories(replace_racer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(replace_racer PRIVATE xrlabelcore xrfsmlist xrmountcfg xrcfg winsim)
add_library(crash_test_files INTERFACE)
target_compile_definitions(crash_test_files INTERFACE XRFS_REPLACE_RACER="$<TARGET_FILE:replace_racer>")
add_dependencies(crash_test_files replace_racer)
set(XRFS_TEST_EXTRA_DEPS_crash xrfsmlist xrmountcfg xrcfg hyadmin_static winsim crash_test_files)
