# The stand-in name server's side of shared-secret authentication, over
# loopback TCP, with the client library's checks as the oracle.
xrfs_fuzz_target(fuzz_nsauth ${CMAKE_CURRENT_SOURCE_DIR}/nsauth_fuzz.cpp xrpeer xrcommon)
