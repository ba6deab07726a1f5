# Arbitrary disk bytes into the metadata decoders and printers: inode slots of
# every layout, the superblock, the info control block and B-tree blocks.
xrfs_fuzz_target(fuzz_inode ${CMAKE_CURRENT_SOURCE_DIR}/inode_fuzz.cpp xrmeta)
