// A stop-and-wait whose watch of the stopping FSM fails because the name
// server cuts its answer: the call ends with the failure as it happened, not
// after sleeping out its whole budget on the connection given up, with the
// follow-on "not connected" as its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/proto/nsreq.h"
#include "libhyadmin/hy_env.h"
#include "libhyadmin/hy_internal.h"

namespace hy_test {
namespace {

class CutWaitTest : public Fs1Test {};

TEST_F(CutWaitTest, StopAndWaitEndsWithTheCutThatFailedIt) {
  struct Case {
    const char* what;
    std::function<int(int h, char* err)> call;
  } cases[] = {
      {"stop-and-wait", [](int h, char* err) { return HYAdmin_FSMStopAndWait(h, "fs1", 30, err); }},
      {"the stop wait on one host, without a limit",
       [](int h, char* err) { return admin_stop_wait_search(h, "fs1", "127.0.0.1", 0, nullptr, err); }},
  };
  // The FSM takes a minute to stop, so every look at it finds it running.
  set_fs([](xrpeer::NsFileSystem& fs) {
    fs.auto_activate = true;
    fs.stop_delay_ms = 60000;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    change_knob(PM_MSG_LOCAL_ENTRY, [](xrpeer::CommandKnob& k) { k = {}; });
    change_ns([](xrpeer::NsState& ns) { xrpeer::ns_stop_all(ns); });
    ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0) << err_;
    ASSERT_EQ(HYAdmin_FSMActivate(h_, "fs1", "127.0.0.1", err_), 0) << err_;
    // Every answer about the host's own services is cut after 10 bytes.
    change_knob(PM_MSG_LOCAL_ENTRY, [](xrpeer::CommandKnob& k) { k.close_after = 10; });
    const size_t slept_before = sleeps().size();
    char err[256] = "";
    EXPECT_EQ(c.call(h_, err), -1);
    EXPECT_EQ(sleeps().size() - slept_before, 0u) << "slept on after the watch had failed";
    EXPECT_EQ(std::string(err).find("not connected"), std::string::npos)
        << "the reason given is not the cut: " << err;
    EXPECT_NE(std::string(err).find("10054"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace hy_test
