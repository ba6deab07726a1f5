# The stand-in peer's own tests link its library; the program itself reaches
# them through the interface library below (which also has it built first).
add_library(standin_test_program INTERFACE)
target_compile_definitions(standin_test_program INTERFACE
                           XRFS_STANDIN_EXE="$<TARGET_FILE:xrfs-standin>")
add_dependencies(standin_test_program xrfs-standin)
set(XRFS_TEST_EXTRA_DEPS_standins xrpeer standin_test_program)
