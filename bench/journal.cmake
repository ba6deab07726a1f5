# The metadata journal's commits and recovery against SQLite and a plain
# read of the same file, the restore journal's replay of a recovered
# transaction at 10 times the items, and the flusher's sync against a plain
# sync. Needs the reset entries of a build with tests.
if(TARGET xrmeta AND XRFS_BUILD_TESTS)
  add_executable(bench_journal ${CMAKE_CURRENT_SOURCE_DIR}/journal/journal_bench.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/journal/journal_fs.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/journal/rj_replay_bench.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/journal/rj_sync_bench.cpp)
  target_link_libraries(bench_journal PRIVATE xrmeta xrserver xrdisks xrcommon winsim
                        xrbench_harness SQLite::SQLite3)
endif()
