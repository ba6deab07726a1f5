# Disk bytes into the label readers: the first blocks of a LUN to the GPT
# parser, the label analysis and checks, the dumps and the label extraction.
xrfs_fuzz_target(fuzz_label ${CMAKE_CURRENT_SOURCE_DIR}/label_fuzz.cpp xrdisks)
