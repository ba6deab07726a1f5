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

# The helper processes of the service and share tests across processes.
add_executable(scm_racer ${CMAKE_CURRENT_SOURCE_DIR}/winsim/racer/scm_racer.cpp)
target_include_directories(scm_racer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(scm_racer PRIVATE winsim)
add_library(scm_racer_path INTERFACE)
target_compile_definitions(scm_racer_path INTERFACE SCM_RACER_PATH="$<TARGET_FILE:scm_racer>")
add_dependencies(scm_racer_path scm_racer)
list(APPEND XRFS_TEST_EXTRA_DEPS_winsim scm_racer_path)
