# Extra targets of the start-up tests: a syslog library without the "syslog"
# entry, and the start-up probe program that runs a start and prints what it
# set (exit codes and texts of the failing starts are checked through it).
set(_startup_dir ${CMAKE_CURRENT_SOURCE_DIR}/common/startup)

add_library(syslog_noentry SHARED ${_startup_dir}/noentry/syslog_noentry.cpp)
set_target_properties(syslog_noentry PROPERTIES PREFIX "" OUTPUT_NAME "syslog_noentry" SUFFIX ".so")

add_executable(startup_probe ${_startup_dir}/probe/startup_probe.cpp)
target_link_libraries(startup_probe PRIVATE xrcommon)

# The tests find the built files through these definitions; the interface
# library also makes building the tests build them.
add_library(startup_test_files INTERFACE)
target_compile_definitions(startup_test_files INTERFACE
  XRFS_SYSLOG_SO="$<TARGET_FILE:syslog>"
  XRFS_SYSLOG_NOENTRY_SO="$<TARGET_FILE:syslog_noentry>"
  XRFS_STARTUP_PROBE="$<TARGET_FILE:startup_probe>")
add_dependencies(startup_test_files syslog syslog_noentry startup_probe)
set(XRFS_TEST_EXTRA_DEPS_common/startup startup_test_files)

# The writer processes of the trace log's multi-process test.
add_executable(tracelog_racer ${_startup_dir}/racer/tracelog_racer.cpp)
target_include_directories(tracelog_racer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tracelog_racer PRIVATE xrcommon)
target_compile_definitions(startup_test_files INTERFACE XRFS_TRACELOG_RACER="$<TARGET_FILE:tracelog_racer>")
add_dependencies(startup_test_files tracelog_racer)
