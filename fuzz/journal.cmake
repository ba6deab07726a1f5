# Journal bytes from arbitrary input: the buffer check and record walk on
# every block, then a whole recovery and a log printout over a journal area
# made of the input, on in-memory stripe groups.
if(TARGET xrmeta)
  xrfs_fuzz_target(fuzz_journal ${CMAKE_CURRENT_SOURCE_DIR}/journal_fuzz.cpp xrmeta xrcommon)
  target_include_directories(fuzz_journal PRIVATE ${PROJECT_SOURCE_DIR})
endif()
