# Arbitrary peer bytes into the reply-header reader (FsmRequest) and the
# challenge-record checks.
xrfs_fuzz_target(fuzz_fsm_reply ${CMAKE_CURRENT_SOURCE_DIR}/fsm_reply_fuzz.cpp xrcommon)
