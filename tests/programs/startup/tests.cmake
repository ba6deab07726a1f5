# The window programs as built, run under the offscreen platform with the
# box-watch plugin (a Qt generic plugin that reports and answers each message
# box). Included from programs/CMakeLists.txt once every program exists.
set(_st ${PROJECT_SOURCE_DIR}/tests/programs/startup)
add_library(xrfsboxwatch MODULE ${_st}/boxwatch/boxwatch.cpp)
set_target_properties(xrfsboxwatch PROPERTIES AUTOMOC ON
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/qtplugins/generic)
target_link_libraries(xrfsboxwatch PRIVATE Qt6::Widgets)

add_executable(test_programs_startup ${_st}/startup_box_test.cpp)
target_link_libraries(test_programs_startup PRIVATE xrfs_test_support winsim GTest::gtest)
target_compile_definitions(test_programs_startup PRIVATE
  XRNTCLNT2_EXE="$<TARGET_FILE:xrntclnt2>"
  XRNTFSMLIST_EXE="$<TARGET_FILE:xrntfsmlist>"
  XRNTLABEL_EXE="$<TARGET_FILE:xrntlabel>"
  XRNTADMIN_EXE="$<TARGET_FILE:xrntadmin>"
  XRNTVERSIONS_EXE="$<TARGET_FILE:xrntversions>"
  XRFS_SYSLOG_SO="$<TARGET_FILE:syslog>"
  BOXWATCH_PLUGIN_PATH="${CMAKE_CURRENT_BINARY_DIR}/qtplugins")
add_dependencies(test_programs_startup xrfsboxwatch xrntclnt2 xrntfsmlist xrntlabel xrntadmin
                 xrntversions syslog)
gtest_discover_tests(test_programs_startup DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "XRFS_TEST_BINARY=test_programs_startup")
