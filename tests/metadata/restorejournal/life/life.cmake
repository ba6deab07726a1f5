# The restore journal's life program: one life of the restore journal in a
# process of its own, which the crash harness starts, kills and starts again.
set(_rj_life_dir ${CMAKE_CURRENT_SOURCE_DIR}/metadata/restorejournal/life)
add_executable(rj_life ${_rj_life_dir}/rj_life.cpp)
target_link_libraries(rj_life PRIVATE xrmeta xrserver xrcommon winsim)
add_library(rj_life_files INTERFACE)
target_compile_definitions(rj_life_files INTERFACE XRFS_RJ_LIFE="$<TARGET_FILE:rj_life>")
add_dependencies(rj_life_files rj_life)
set(XRFS_TEST_EXTRA_DEPS_metadata ${XRFS_TEST_EXTRA_DEPS_metadata} rj_life_files)
