# The FSM list file: read, entries, and entries saved and read back.
xrfs_fuzz_target(fuzz_fsmlist ${CMAKE_CURRENT_SOURCE_DIR}/fsmlist_fuzz.cpp xrfsmlist)
