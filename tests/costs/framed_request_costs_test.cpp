// What one framed request costs, counted: the system calls the client makes
// per round trip (the look for stale bytes, the send, the wait and the
// receive), the calls the stand-in name server makes per request (its
// receive and its send), and the allocations per request on each side (the
// stand-in, whose state holds file systems, disks and names, copies none of
// it to learn that no knob is set). A count is the same on every machine;
// the bounds are the counts of the code as it is, with a margin far below
// one more call or allocation per request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/net/peeraddr.h"
#include "common/proto/fsmcomm.h"
#include "support/alloc_count.h"
#include "standins/callcount/callcount.h"
#include "standins/cluster/peer.h"
#include "standins/cluster/scenario.h"

namespace {

constexpr int kRequests = 2000;

// One name-server ping (message 11) of 1024 bytes each way.
void ping(int fd) {
  uint8_t buf[1024] = {};
  fsm_put_be16(buf, 24, 11);
  int code = 0;
  ASSERT_EQ(FsmRequest(fd, buf, sizeof buf, sizeof buf, &code, 1), 0) << code;
}

TEST(FramedRequestCosts, CallsAndStandInAllocationsPerRequest) {
  xrpeer::PeerOptions options;
  std::string error;
  ASSERT_TRUE(xrpeer::parse_scenario("ns.fs filesystem-of-the-test\n"
                                     "ns.disk label=disk-of-the-test-1 path=/dev/disk-path-1\n"
                                     "ns.disk label=disk-of-the-test-2 path=/dev/disk-path-2\n"
                                     "ns.hostname 10.0.0.2 host-name-of-the-test\n",
                                     &options.scenario, &error))
      << error;
  xrpeer::ClusterPeer peer(options);
  ASSERT_TRUE(peer.start(&error)) << error;
  int err = 0;
  const int fd = tcp_connect_addr(&PEER_LOOPBACK_V4, peer.ns_port(), &err);
  ASSERT_GE(fd, 0) << err;
  for (int i = 0; i < 20; ++i) ping(fd);  // the stand-in's first allocations

  callcount::CallTally calls;
  alloc_count::AllocTally allocations;
  for (int i = 0; i < kRequests; ++i) {
    ping(fd);
    if (testing::Test::HasFatalFailure()) break;
  }
  const double client_calls = double(calls.own()) / kRequests;
  const double peer_calls = double(calls.others()) / kRequests;
  const double peer_allocations = double(allocations.others()) / kRequests;
  const double client_allocations = double(allocations.own()) / kRequests;
  // The client: 4 (5 when the wait told a socket from a pipe by a call of
  // its own).
  EXPECT_LE(client_calls, 4.05) << calls.own_calls();
  // The stand-in: its receive and its send; its listener's passes add a few
  // in all.
  EXPECT_LE(peer_calls, 2.05) << calls.other_calls();
  if (alloc_count::kAllocationsCounted) {
    EXPECT_LE(client_allocations, 0.01);
    // The reply and, now and then, a block of the request journal (1.1);
    // a copy of the scenario for its knobs took 8 more.
    EXPECT_LE(peer_allocations, 1.3);
  }
  std::printf("per request: client %.3f calls, %.4f allocations; stand-in %.3f calls, %.3f "
              "allocations\n", client_calls, client_allocations, peer_calls, peer_allocations);
  close(fd);
  peer.stop();
}

}  // namespace
