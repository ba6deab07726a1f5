# Device bytes into the identity decoders: VPD pages 0x80 and 0x83, the
# standard INQUIRY data, the filter and the RAID lookup, and a whole identity
# run through the disk stand-in with the array pages taken from the input.
xrfs_fuzz_target(fuzz_inquiry ${CMAKE_CURRENT_SOURCE_DIR}/inquiry_fuzz.cpp xrdisks)
