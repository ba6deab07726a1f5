// The administration library's waits across hosts: a start-and-wait watches
// the host it started the FSM on, and a stop-and-wait whose wait on one host
// fails says so, although it goes on stopping the others.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "libhyadmin/hyadmin.h"

namespace cluster_test {
namespace {

constexpr int kStop = 2053;

std::string text_of(const uint8_t address[16]) {
  char out[256];
  return HYAdmin_GetHostFromIp(address, out);
}

// The handle names the primary A; the FSM is started on B, whose name server
// alone lists it among its local entries. Each case waits a second or two
// for real.
struct StartWaitCase {
  const char* name;
  bool active_on_a;     // A runs an FSM of the same name, active
  bool auto_activate;   // B's FSM becomes active once started
  int budget;
  int expected;
};
void PrintTo(const StartWaitCase& c, std::ostream* os) { *os << c.name; }

class StartAndWaitAcrossHosts : public ClusterTest,
                                public testing::WithParamInterface<StartWaitCase> {};

TEST_P(StartAndWaitAcrossHosts, WatchesTheHostTheFsmWasStartedOn) {
  const StartWaitCase& c = GetParam();
  start_host(kA, c.active_on_a ? with_fs("shared", true) : xrpeer::Scenario{});
  start_host(kB, with_fs("shared", false, c.auto_activate));
  const std::string b = host_address(kB);
  char err[256] = "";
  int h = HYAdmin_NSConnect(host_address(kA).c_str(), err);
  ASSERT_GE(h, 0) << err;
  LocalFsmEntry out{};
  EXPECT_EQ(HYAdmin_FSMStartAndWait(h, "shared", b.c_str(), c.budget, &out, err), c.expected)
      << err;
  if (c.expected == 0) {
    EXPECT_STREQ(out.name, "shared");
    EXPECT_EQ(out.state, uint32_t(FSM_STATE_ACTIVE));
    EXPECT_EQ(text_of(out.address), b) << "the entry of the FSM that was started";
  }
  EXPECT_EQ(HYAdmin_NSName2Handle(b.c_str()), -1) << "the watch's connection is dropped";
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, StartAndWaitAcrossHosts,
    testing::Values(StartWaitCase{"ActiveOnTheOtherHost", false, true, 3, 0},
                    StartWaitCase{"AnActiveNamesakeOnTheHandlesHostIsNotIt", true, false, 1,
                                  ADMIN_TIMED_OUT}),
    [](const testing::TestParamInfo<StartWaitCase>& info) {
      return std::string(info.param.name);
    });

// C's standby is stopped first, but its name server cannot list its local
// entries, so its end is never seen; B's active FSM is stopped and seen to
// end. The call reports the failed wait, with its reason, not 0.
TEST_F(ClusterTest, StopAndWaitReportsAWaitThatFailedOnAnEarlierHost) {
  xrpeer::Scenario on_c = with_fs("shared", true, false);
  on_c.commands[28].error_code = 5;
  start_host(kA, {});
  start_host(kB, with_fs("shared", true));
  start_host(kC, on_c);
  char err[256] = "";
  int h = HYAdmin_NSConnect(host_address(kA).c_str(), err);
  ASSERT_GE(h, 0) << err;
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h, "shared", 10, err), -1);
  EXPECT_NE(err[0], '\0') << "the failed wait's reason";
  EXPECT_EQ(received(kC, kStop), std::vector<std::string>{"shared"});
  EXPECT_EQ(received(kB, kStop), std::vector<std::string>{"shared"}) << "the others are stopped";
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
}

}  // namespace
}  // namespace cluster_test
