# The three-host cluster tests start in-process stand-in peers, each in a
# network namespace of its own.
set(XRFS_TEST_EXTRA_DEPS_cluster xrpeer xrcommon)
