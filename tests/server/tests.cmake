# The physical I/O tests ask the stand-in name server for its disk list.
set(XRFS_TEST_EXTRA_DEPS_server xrfs_test_peer xrpeer)
