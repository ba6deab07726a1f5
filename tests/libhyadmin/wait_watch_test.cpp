// The waits of FSM control watched from outside: a name server that answers
// slowly must not stretch a wait past its budget of seconds, and a wait
// must judge the FSM by the FSM's own local entry, not by another service
// the name server lists under the same name.
//
// The waits' one-second sleeps are counted, not slept (hy_env.h); the only
// real time spent is the name server's own answering.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/proto/pmap.h"
#include "hy_env.h"
#include "libhyadmin/hy_state.h"
#include "libhyadmin/hyadmin.h"
#include "standins/cluster/scenario.h"

namespace hy_test {
namespace {

void use_scenario(const std::string& text) {
  xrpeer::Scenario s;
  std::string err;
  ASSERT_TRUE(xrpeer::parse_scenario(text, &s, &err)) << err;
  peer().set_scenario(s);
}

// Processes of the FSM's host listed before its own local entry.
std::string processes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ns.local 8 proc" + std::to_string(i) + " state=2\n";
  return s;
}

// A wait on the FSM "fsa" of the name server at 127.0.0.1, with a budget of
// `seconds`: its result, the text it wrote.
using WaitCall = std::function<int(int handle, int seconds, char* err)>;

int start_and_wait(int handle, int seconds, char* err) {
  LocalFsmEntry out{};
  return HYAdmin_FSMStartAndWait(handle, "fsa", "127.0.0.1", seconds, &out, err);
}

int stop_and_wait(int handle, int seconds, char* err) {
  return HYAdmin_FSMStopAndWait(handle, "fsa", seconds, err);
}

int wait_for_stopped(int, int seconds, char* err) {
  int s = FsmPmConnect("127.0.0.1", err, ADMIN_TEXT_SIZE);
  if (s < 0) return -100;
  int left = seconds;
  int rc = WaitForStoppedFsm(s, "fsa", "127.0.0.1", &left);
  close(s);
  return rc;
}

struct BudgetCase {
  const char* what;
  const char* fs;  // the file system, as the wait finds it
  WaitCall call;
};

// Each poll walks the host's local entries; the name server answers each
// entry request after kDelayMs. A poll thus takes kEntries x kDelayMs; a
// wait with a budget of one second must end about a second after it began
// (a request under way may finish), not after whole polls.
TEST_F(HyTest, WaitsEndWithTheirBudgetOnASlowNameServer) {
  constexpr int kEntries = 30;
  constexpr int kDelayMs = 150;
  constexpr double kPollSeconds = kEntries * kDelayMs / 1000.0;
  const BudgetCase cases[] = {
      {"start and wait, the FSM never active", "ns.fs fsa auto-activate=0\n", start_and_wait},
      {"stop and wait, the FSM slow to stop", "ns.fs fsa running=1 stop-delay=3600000\n",
       stop_and_wait},
      {"wait for stopped, the FSM running", "ns.fs fsa running=1\n", wait_for_stopped},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.what);
    use_scenario(processes(kEntries) + c.fs + "ns.cmd 28 delay " + std::to_string(kDelayMs) +
                 "\n");
    char err[ADMIN_TEXT_SIZE] = "";
    int h = ns_handle();
    ASSERT_GE(h, 0);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = c.call(h, 1, err);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, ADMIN_TIMED_OUT) << err;
    EXPECT_LT(took, 1.0 + kPollSeconds / 2) << "a 1-second wait took " << took << " s: " << err;
    HYAdmin_NSDisconnect(h);
    admin_reset_for_tests();
    ASSERT_EQ(HYAdmin_Init(), 0);
  }
}

// The name server takes longer over one request than the whole budget (and
// less than the request time-out): the request under way ends with the
// budget, so each wait ends about when its budget does, not when the
// answer comes. The stop-and-wait's stop itself takes most of the budget.
TEST_F(HyTest, ARequestUnderWayEndsWithTheBudget) {
  constexpr int kBudget = 3;
  constexpr int kAnswerMs = 6000;
  setenv("TIMEDWAIT_VALUE", "10", 1);
  const BudgetCase cases[] = {
      {"start and wait", "ns.fs fsa auto-activate=0\n", start_and_wait},
      {"stop and wait, the stop taking 2.5 s",
       "ns.fs fsa running=1 stop-delay=3600000\nns.cmd 2053 delay 2500\n", stop_and_wait},
      {"wait for stopped", "ns.fs fsa running=1\n", wait_for_stopped},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.what);
    use_scenario(processes(2) + c.fs + "ns.cmd 28 delay " + std::to_string(kAnswerMs) + "\n");
    char err[ADMIN_TEXT_SIZE] = "";
    int h = ns_handle();
    ASSERT_GE(h, 0);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = c.call(h, kBudget, err);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, ADMIN_TIMED_OUT) << err;
    EXPECT_LT(took, kBudget + 1.5) << "a " << kBudget << "-second wait took " << took << " s: " << err;
    HYAdmin_NSDisconnect(h);
    admin_reset_for_tests();
    ASSERT_EQ(HYAdmin_Init(), 0);
  }
  setenv("TIMEDWAIT_VALUE", "1", 1);
}

struct NamesakeCase {
  const char* what;
  const char* scenario;
  WaitCall call;
};

// The name server lists a file-system check (service type 5) under the file
// system's name before the FSM's own entry. The FSM never becomes active
// (first case) or keeps running (second): the waits must time out, not
// report the check's state as the FSM's.
TEST_F(HyTest, WaitsJudgeTheFsmNotANamesakeService) {
  const NamesakeCase cases[] = {
      {"start and wait: a running check, the FSM on standby",
       "ns.local 5 fsa state=2\nns.fs fsa auto-activate=0\n", start_and_wait},
      {"wait for stopped: an ended check, the FSM active",
       "ns.local 5 fsa state=0\nns.fs fsa running=1\n", wait_for_stopped},
  };
  for (const NamesakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    use_scenario(c.scenario);
    char err[ADMIN_TEXT_SIZE] = "";
    int h = ns_handle();
    ASSERT_GE(h, 0);
    EXPECT_EQ(c.call(h, 2, err), ADMIN_TIMED_OUT) << err;
    HYAdmin_NSDisconnect(h);
  }
}

}  // namespace
}  // namespace hy_test
