# Costs counted, not timed: system calls (standins/callcount) and
# allocations (this binary's operator new) per unit of work.
set(XRFS_TEST_EXTRA_DEPS_costs xrpeer xrdisks xrcallcount)
