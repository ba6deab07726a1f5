# Restore-journal bytes from anywhere: the item walker and record decoders,
# restore-journal files read back through the stream layer, and the replay
# of DR payloads.
if(TARGET xrmeta)
  xrfs_fuzz_target(fuzz_rj ${CMAKE_CURRENT_SOURCE_DIR}/rj_fuzz.cpp xrmeta xrcommon)
  target_include_directories(fuzz_rj PRIVATE ${PROJECT_SOURCE_DIR})
endif()
