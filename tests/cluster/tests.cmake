# The three-host cluster tests start in-process stand-in peers, each in a
# network namespace of its own, and drive the client configuration program's
# scan and the console's start, activate and stop dialog against them.
set(XRFS_TEST_EXTRA_DEPS_cluster xrpeer xrcommon xrntclnt2_ui xradmin_ui)
