# The registry tool's test runs the built winsim-reg binary: its path reaches
# the test binary through the interface library below, which also makes the
# test binary wait for the tool to be built.
if(TARGET winsim-reg)
  add_library(winsim_reg_path INTERFACE)
  target_compile_definitions(winsim_reg_path INTERFACE
                             WINSIM_REG_PATH="$<TARGET_FILE:winsim-reg>")
  add_dependencies(winsim_reg_path winsim-reg)
  list(APPEND XRFS_TEST_EXTRA_DEPS_winsim winsim_reg_path)
endif()
