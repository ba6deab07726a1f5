# The stand-in peer's own tests link its library.
set(XRFS_TEST_EXTRA_DEPS_standins xrpeer)
