# The stand-in peer's own tests link its library; the programs a user runs
# reach them through the interface library below (which also has them built
# first): the stand-in peer, the creation program, the counter tools, the
# performance-data consumer, the registry tool, the demo's driver, and the
# scripts in the source tree.
add_library(standin_test_program INTERFACE)
target_compile_definitions(standin_test_program INTERFACE
                           XRFS_STANDIN_EXE="$<TARGET_FILE:xrfs-standin>"
                           XRMKFS_EXE="$<TARGET_FILE:xrmkfs>"
                           LODCTR_EXE="$<TARGET_FILE:lodctr>"
                           UNLODCTR_EXE="$<TARGET_FILE:unlodctr>"
                           PERFMON_DUMP_EXE="$<TARGET_FILE:perfmon-dump>"
                           WINSIM_REG_EXE="$<TARGET_FILE:winsim-reg>"
                           DEMO_DRIVER_EXE="$<TARGET_FILE:xrfs-demo-driver>"
                           XRFS_SCRIPTS_DIR="${PROJECT_SOURCE_DIR}/scripts")
add_dependencies(standin_test_program xrfs-standin xrmkfs lodctr unlodctr perfmon-dump winsim-reg
                 xrfs-demo-driver)
# The benchmark programs' command lines, where the build has them: the
# tests take every program of the folder (hyadmin_load and bench_*).
if(XRFS_BUILD_BENCH)
  target_compile_definitions(standin_test_program INTERFACE
                             XRFS_BENCH_DIR="${CMAKE_BINARY_DIR}/bench")
endif()
set(XRFS_TEST_EXTRA_DEPS_standins xrpeer standin_test_program)
