// The waits of FSM control when the name server carries out the start or
// stop but its answer is cut short: the wait exists to learn whether the FSM
// came up (went down), and learns it from the name server's lists.
#include <cstring>
#include <functional>

#include "common/proto/nsreq.h"
#include "hy_env.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hyadmin.h"

namespace {

using namespace hy_test;

using CutAnswerTest = Fs1Test;

// Whether the name server lists an active FSM of fs1, asked on a connection
// made again (the cut answer dropped the one the request shared).
bool fs1_active() {
  char err[ADMIN_CONNECT_TEXT_SIZE] = "";
  const int h = HYAdmin_NSConnect("127.0.0.1", err);
  EXPECT_GE(h, 0) << err;
  FsmEntry e{};
  const bool active = HYAdmin_NSFsmLocate(h, "fs1", -1, &e) == 0;
  HYAdmin_NSDisconnect(h);
  return active;
}

TEST_F(CutAnswerTest, WaitLearnsTheOutcomeOfARequestWhoseAnswerIsCut) {
  struct Case {
    const char* what;
    bool stop;
    std::function<int(int h, char* err)> call;
  };
  const Case cases[] = {
      {"stop-and-wait", true, [](int h, char* err) { return HYAdmin_FSMStopAndWait(h, "fs1", 10, err); }},
      {"start-and-wait", false,
       [](int h, char* err) {
         LocalFsmEntry local{};
         return HYAdmin_FSMStartAndWait(h, "fs1", "127.0.0.1", 10, &local, err);
       }},
      {"the stop wait on one host", true,
       [](int h, char* err) { return admin_stop_wait_search(h, "fs1", "127.0.0.1", 10, nullptr, err); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    change_knob(PM_MSG_START, [](xrpeer::CommandKnob& k) { k = {}; });
    change_knob(PM_MSG_STOP, [](xrpeer::CommandKnob& k) { k = {}; });
    if (c.stop && !fs1_active()) {
      LocalFsmEntry local{};
      ASSERT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 10, &local, err_), 0) << err_;
    }
    // The request is carried out; the connection drops after 10 bytes of
    // its answer.
    change_knob(c.stop ? PM_MSG_STOP : PM_MSG_START,
                [](xrpeer::CommandKnob& k) { k.close_after = 10; });
    const int rc = c.call(h_, err_);
    ASSERT_EQ(fs1_active(), !c.stop) << "the name server did not carry the request out";
    EXPECT_EQ(rc, 0) << "the FSM is " << (c.stop ? "stopped" : "active") << ", yet: " << err_;
  }
}

}  // namespace
