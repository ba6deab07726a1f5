# Every writer that replaces a file or a stored record, killed at its steps:
# the configuration, mount, FSM list and labeler libraries and the host store.
set(XRFS_TEST_EXTRA_DEPS_crash xrfsmlist xrmountcfg xrcfg winsim)
