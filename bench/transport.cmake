# One framed request/reply through FsmRequest against the stand-in name
# server, next to a bare TCP ping-pong of the same sizes; the client's system
# calls per round trip are counted (xrcallcount) and printed beside the row.
add_executable(bench_fsm_request ${CMAKE_CURRENT_SOURCE_DIR}/transport/fsm_request_bench.cpp)
target_link_libraries(bench_fsm_request PRIVATE xrcommon xrpeer xrbench_harness xrcallcount)
