// Results that a caller reads as an answer of the FSM must not stand for a
// failure: a disk request that failed on the wire is not "no disk at this
// index" (which ends a caller's walk over the FSM's disks as if complete).
// A quota switch refused for lack of privilege answers 1, the documented
// "not privileged" of the exported call (the same number as "on"): it must
// switch nothing, and the state read afterwards tells the caller which.
#include <string>

#include "hy_env.h"
#include "libhyadmin/hyadmin.h"

namespace hy_test {
namespace {

using FailureResults = FsmHyTest;

TEST_F(FailureResults, RefusedQuotaSwitchIsNotQuotasOn) {
  fsm().update([](xrpeer::FsmData& d) { d.quotas_on = false; });
  set_privileged(false);
  ns_ = ns_handle();  // the restart released the fixture's connections
  FsmEntry e = entry();
  int h = HYAdmin_FSMConnect(0, &e);
  ASSERT_GE(h, 0);
  ASSERT_EQ(HYAdmin_GetQuotasState(h), 0);
  EXPECT_EQ(HYAdmin_SetQuotasState(h, 1), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(HYAdmin_GetQuotasState(h), 0) << "the switch was refused";
}

struct DiskFault {
  const char* what;
  std::function<void(xrpeer::FsmRequestKnob&)> set;
};

TEST_F(FailureResults, FailedDiskRequestIsNotTheEndOfTheList) {
  // sample_data() has one disk: index 1 is past the end, and answers 2.
  FsmDiskInfo d{};
  ASSERT_EQ(HYAdmin_GetFSMDiskList(fsm_, 0, &d), 0);
  ASSERT_EQ(HYAdmin_GetFSMDiskList(fsm_, 1, &d), ADMIN_NOT_FOUND);
  const DiskFault faults[] = {
      {"connection closed in the reply", [](xrpeer::FsmRequestKnob& k) { k.close_after = 10; }},
      {"an error reply (I/O error)", [](xrpeer::FsmRequestKnob& k) { k.error_code = 5; }},
      {"a reply that is no message", [](xrpeer::FsmRequestKnob& k) { k.wrong_magic = true; }},
  };
  for (const DiskFault& f : faults) {
    SCOPED_TRACE(f.what);
    fsm().update([&](xrpeer::FsmData& data) {
      data.requests[1] = {};
      f.set(data.requests[1]);
    });
    FsmEntry e = entry();
    int h = HYAdmin_FSMConnect(0, &e);
    ASSERT_GE(h, 0);
    EXPECT_NE(HYAdmin_GetFSMDiskList(h, 0, &d), ADMIN_NOT_FOUND)
        << "disk 0 exists; its request failed";
    HYAdmin_FSMDisconnect(h);
  }
}

}  // namespace
}  // namespace hy_test
