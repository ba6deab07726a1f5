# The registry text that "winsim-reg load" reads, loaded and dumped again.
xrfs_fuzz_target(fuzz_regtext ${CMAKE_CURRENT_SOURCE_DIR}/regtext_fuzz.cpp winsim)
