# The run supervisor the scripts compile for themselves (scripts/supervisor),
# built here for its own tests and for the copies of the project the script
# tests run.
file(GLOB _xrfs_supervisor_src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/supervisor/*.cpp)
add_executable(xrfs-supervisor ${_xrfs_supervisor_src})
# As the scripts compile it: without the sanitizers (a sanitizer's runtime
# in a namespace's first process is not what a user runs).
target_compile_options(xrfs-supervisor PRIVATE -fno-sanitize=all)
target_link_options(xrfs-supervisor PRIVATE -fno-sanitize=all)

# The stand-in peer's own tests link its library; the programs a user runs
# reach them through the interface library below (which also has them built
# first): the stand-in peer, the creation program, the counter tools, the
# performance-data consumer, the registry tool, the demo's driver, the run
# supervisor, and the scripts in the source tree.
add_library(standin_test_program INTERFACE)
target_compile_definitions(standin_test_program INTERFACE
                           XRFS_STANDIN_EXE="$<TARGET_FILE:xrfs-standin>"
                           XRMKFS_EXE="$<TARGET_FILE:xrmkfs>"
                           LODCTR_EXE="$<TARGET_FILE:lodctr>"
                           UNLODCTR_EXE="$<TARGET_FILE:unlodctr>"
                           PERFMON_DUMP_EXE="$<TARGET_FILE:perfmon-dump>"
                           WINSIM_REG_EXE="$<TARGET_FILE:winsim-reg>"
                           DEMO_DRIVER_EXE="$<TARGET_FILE:xrfs-demo-driver>"
                           SUPERVISOR_EXE="$<TARGET_FILE:xrfs-supervisor>"
                           XRFS_SCRIPTS_DIR="${PROJECT_SOURCE_DIR}/scripts")
add_dependencies(standin_test_program xrfs-standin xrmkfs lodctr unlodctr perfmon-dump winsim-reg
                 xrfs-demo-driver xrfs-supervisor)
# The benchmark programs' command lines, where the build has them: the
# tests take every program of the folder (hyadmin_load and bench_*).
if(XRFS_BUILD_BENCH)
  target_compile_definitions(standin_test_program INTERFACE
                             XRFS_BENCH_DIR="${CMAKE_BINARY_DIR}/bench")
endif()
set(XRFS_TEST_EXTRA_DEPS_standins xrpeer standin_test_program)
