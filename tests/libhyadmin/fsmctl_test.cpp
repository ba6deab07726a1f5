// FSM control: start, activate and stop with every name-server status and
// its result and text, stop by host, and the waits.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/proto/fsmcomm.h"
#include "hy_env.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"

namespace hy_test {
namespace {

using Control = Fs1Test;

struct StartCase {
  const char* what;
  std::function<void(xrpeer::NsFileSystem&)> setup;
  const char* fs;
  int result;
  const char* text;
};

TEST_F(Control, StartMapsEveryStatus) {
  const StartCase cases[] = {
      {"started", [](xrpeer::NsFileSystem&) {}, "fs1", 0, "Success"},
      {"unknown", [](xrpeer::NsFileSystem&) {}, "nofs", 2, "No FSM found"},
      {"not configured", [](xrpeer::NsFileSystem& f) { f.configured = false; }, "fs1", 4,
       "FSM not configured"},
      {"not local", [](xrpeer::NsFileSystem& f) { f.local = false; }, "fs1", 5, "FSM not local"},
      {"not primary", [](xrpeer::NsFileSystem& f) { f.primary = false; }, "fs1", 10,
       "FSM cannot start on non-Primary server"},
      {"HA timers", [](xrpeer::NsFileSystem& f) { f.ha_ok = false; }, "fs1", 11,
       "HA timers mis-configured"},
      {"other status", [](xrpeer::NsFileSystem& f) { f.start_status = 9; }, "fs1", 0, "Success"},
      {"already", [](xrpeer::NsFileSystem& f) { f.start_status = 2; }, "fs1", 3,
       "FSM already exists"},
  };
  for (const StartCase& c : cases) {
    change_ns([&](xrpeer::NsState& ns) {
      xrpeer::ns_stop_all(ns);
      ns.services.clear();
      ns.locals.clear();
      ns.file_systems[0] = xrpeer::NsFileSystem{};
      ns.file_systems[0].name = "fs1";
      c.setup(ns.file_systems[0]);
    });
    err_[0] = '\0';
    EXPECT_EQ(HYAdmin_FSMStart(h_, c.fs, "127.0.0.1", err_), c.result) << c.what;
    EXPECT_STREQ(err_, c.text) << c.what;
  }
  // The request went over the library's own connection, which is dropped
  // again; the handle's own connection stays.
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), h_);
}

TEST_F(Control, StartingARunningFsmSaysItExists) {
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 3);
  EXPECT_STREQ(err_, "FSM already exists");
}

TEST_F(Control, StartFallsBackToOlderMessages) {
  // A status that changes nothing, so each form may be asked.
  set_fs([](xrpeer::NsFileSystem& f) { f.start_status = 9; });
  change_knob(2052, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  EXPECT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_STREQ(err_, "Success");
  EXPECT_EQ(ns_count(132), 1u);
  change_knob(132, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  change_knob(4, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  EXPECT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), -1) << "a failed exchange fails";
  EXPECT_STREQ(err_, "unsupported message");
}

TEST_F(Control, AStartWhoseReplyNeverComesFailsWithTheTimeOutText) {
  change_knob(2052, [](xrpeer::CommandKnob& k) { k.silent = true; });
  EXPECT_EQ(HYAdmin_FSMStart(h_, "fs1", "localhost", err_), -1);
  EXPECT_NE(std::string(err_), "Success");
  EXPECT_NE(err_[0], '\0');
  EXPECT_EQ(HYAdmin_NSName2Handle("localhost"), -1) << "the connection was dropped";
}

// A request the name server refuses, or a list request that fails while a
// stop looks for the FSM, reaches the caller as the failure it is (-1, the
// reason in err): never as done (0), nor as an FSM not listed (2), nor as a
// wait that runs out its time.
TEST_F(Control, ARefusalBelowReachesTheCallerAsAFailure) {
  const struct {
    const char* what;
    int failing;   // the command the name server refuses
    bool running;  // the FSM runs first (the stops)
    std::function<int(int h, char* err)> call;
  } cases[] = {
      {"start", 2052, false, [](int h, char* e) { return HYAdmin_FSMStart(h, "fs1", "127.0.0.1", e); }},
      {"activate", 2058, true,
       [](int h, char* e) { return HYAdmin_FSMActivate(h, "fs1", "127.0.0.1", e); }},
      {"stop", 2053, true, [](int h, char* e) { return HYAdmin_FSMStop(h, "fs1", 0, e); }},
      {"stop, second form", 2061, true, [](int h, char* e) { return HYAdmin_FSMStop(h, "fs1", 1, e); }},
      {"stop by host", 2053, true,
       [](int h, char* e) { return HYAdmin_FSMStopByHost(h, "fs1", "localhost", e); }},
      {"start and wait", 2052, false,
       [](int h, char* e) { return HYAdmin_FSMStartAndWait(h, "fs1", "127.0.0.1", 3, nullptr, e); }},
      {"stop and wait", 2053, true, [](int h, char* e) { return HYAdmin_FSMStopAndWait(h, "fs1", 3, e); }},
      // The FSM's list cannot be read while a stop looks for the FSM.
      {"stop, list fails", 36, true, [](int h, char* e) { return HYAdmin_FSMStop(h, "fs1", 0, e); }},
      {"stop by host, list fails", 36, true,
       [](int h, char* e) { return HYAdmin_FSMStopByHost(h, "fs1", "localhost", e); }},
      {"stop and wait, list fails", 36, true,
       [](int h, char* e) { return HYAdmin_FSMStopAndWait(h, "fs1", 3, e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    change_ns([](xrpeer::NsState& ns) { xrpeer::ns_stop_all(ns); });
    if (c.running) {
      ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0) << err_;
    }
    change_knob(c.failing, [](xrpeer::CommandKnob& k) { k.error_code = 5; });
    const size_t slept = sleeps().size();
    err_[0] = '\0';
    EXPECT_EQ(c.call(h_, err_), -1);
    EXPECT_STREQ(err_, "[Win32 error 5]: Access is denied.");
    EXPECT_EQ(sleeps().size(), slept) << "nothing waited on";
    change_knob(c.failing, [](xrpeer::CommandKnob& k) { k.error_code = 0; });
  }
}

TEST_F(Control, ChecksComeBeforeAnyRequest) {
  int free_slot = h_ == 0 ? 1 : 0;
  EXPECT_EQ(HYAdmin_FSMStart(free_slot, "fs1", "127.0.0.1", err_), -1);
  EXPECT_EQ(HYAdmin_FSMActivate(25, "fs1", "127.0.0.1", err_), -1);
  EXPECT_EQ(HYAdmin_FSMStop(-1, "fs1", 0, err_), -1);
  set_privileged(false);
  h_ = ns_handle();
  EXPECT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(HYAdmin_FSMActivate(h_, "fs1", "127.0.0.1", err_), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(HYAdmin_FSMStop(h_, "fs1", 0, err_), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(HYAdmin_FSMStopByHost(h_, "fs1", "localhost", err_), ADMIN_NOT_PRIVILEGED);
  EXPECT_STREQ(err_, "Permission denied");
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), -1);
  EXPECT_STREQ(err_, "Permission denied");
  EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 5, nullptr, err_),
            ADMIN_NOT_PRIVILEGED);
  for (int cmd : {2052, 2053, 2061, 2058}) EXPECT_EQ(ns_count(cmd), 0u) << cmd;
}

TEST_F(Control, AHostWithoutANameServerGivesMinusOne) {
  peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = false; });
  EXPECT_EQ(HYAdmin_FSMStart(h_, "fs1", "localhost", err_), -1);
  EXPECT_NE(err_[0], '\0');
}

TEST_F(Control, ActivateMapsItsStatuses) {
  set_fs([](xrpeer::NsFileSystem& f) { f.auto_activate = false; });
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  FsmEntry e;
  EXPECT_EQ(HYAdmin_NSFsmLocate(h_, "fs1", -1, &e), ADMIN_NOT_FOUND) << "standby";
  EXPECT_EQ(HYAdmin_FSMActivate(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_STREQ(err_, "FSM Activated");
  EXPECT_EQ(HYAdmin_NSFsmLocate(h_, "fs1", -1, &e), 0);
  EXPECT_EQ(ns_count(2058), 1u);

  EXPECT_EQ(HYAdmin_FSMActivate(h_, "nofs", "127.0.0.1", err_), ADMIN_NOT_FOUND);
  EXPECT_STREQ(err_, "FSM Not found");
  set_fs([](xrpeer::NsFileSystem& f) { f.internal_only = true; });
  EXPECT_EQ(HYAdmin_FSMActivate(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_STREQ(err_, "Internal use only");
}

TEST_F(Control, StopFindsTheActiveFsmAndStopsItOnItsHost) {
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_EQ(HYAdmin_FSMStop(h_, "fs1", 0, err_), 0);
  EXPECT_STREQ(err_, "Success");
  EXPECT_EQ(ns_count(2053), 1u);
  LocalFsmEntry l;
  EXPECT_EQ(HYAdmin_NSListLocalFsm(h_, 0, &l, nullptr), 0);
  EXPECT_EQ(l.state, 0u) << "ended";
  EXPECT_EQ(HYAdmin_FSMStop(h_, "fs1", 0, err_), ADMIN_NOT_FOUND) << "no longer listed";

  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_EQ(HYAdmin_FSMStop(h_, "fs1", 1, err_), 0);
  EXPECT_EQ(ns_count(2061), 1u) << "the second stop form";
}

TEST_F(Control, StopOfAStandbyOnlyFsmFindsNothing) {
  set_fs([](xrpeer::NsFileSystem& f) { f.auto_activate = false; });
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  err_[0] = '\0';
  EXPECT_EQ(HYAdmin_FSMStop(h_, "fs1", 0, err_), ADMIN_NOT_FOUND);
  EXPECT_EQ(ns_count(2053), 0u);
}

TEST_F(Control, StopByHostStopsTheFsmListedUnderOneOfTheHostsAddresses) {
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_EQ(HYAdmin_FSMStopByHost(h_, "fs1", "localhost", err_), 0);
  EXPECT_STREQ(err_, "Success");
  EXPECT_EQ(ns_count(2053), 1u);
  EXPECT_EQ(HYAdmin_FSMStopByHost(h_, "fs1", "localhost", err_), ADMIN_NOT_FOUND);
  EXPECT_STREQ(err_, "FSM not found");
}

// No host names this host everywhere a host is given: a start sent to no
// host starts the FSM here, and what looks for an FSM on a host (the
// console's poll, the stop by host, the waits) finds it here too.
TEST_F(Control, AnEmptyHostIsThisHostForEveryCallThatTakesOne) {
  for (const char* host : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(host ? "empty host" : "no host");
    ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", host, err_), 0) << err_;
    FsmEntry e{};
    EXPECT_EQ(admin_ns_fsm_locate_on_host(h_, "fs1", host, ADMIN_LOCATE_ANY, &e, err_), 0) << err_;
    LocalFsmEntry local{};
    EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", host, 3, &local, err_), ADMIN_ALREADY) << err_;
    EXPECT_EQ(HYAdmin_FSMStopByHost(h_, "fs1", host, err_), 0) << err_;
    EXPECT_EQ(admin_ns_fsm_locate_on_host(h_, "fs1", host, ADMIN_LOCATE_ANY, &e, err_),
              ADMIN_NOT_FOUND);
  }
}

TEST_F(Control, StopByHostOfAnUnknownHostOrAnotherHostsFsm) {
  EXPECT_EQ(HYAdmin_FSMStopByHost(h_, "fs1", "no-such-host.invalid", err_), ADMIN_NOT_FOUND);
  EXPECT_STREQ(err_, "Unknown Host");
  change_ns([](xrpeer::NsState& ns) {
    xrpeer::NsService s = fsm_service("fs1", 7000, true);
    xrpeer::ns_parse_address("192.0.2.7", &s.address);
    ns.services.push_back(s);
  });
  EXPECT_EQ(HYAdmin_FSMStopByHost(h_, "fs1", "localhost", err_), ADMIN_NOT_FOUND);
  EXPECT_STREQ(err_, "FSM not found");
  EXPECT_EQ(ns_count(2053), 0u);
  int free_slot = h_ == 0 ? 1 : 0;
  EXPECT_EQ(HYAdmin_FSMStopByHost(free_slot, "fs1", "localhost", err_), -1);
  EXPECT_STREQ(err_, "Connection type mismatch");
}

TEST_F(Control, StopByHostPassesOverServicesOfOtherKinds) {
  // A process listed before the FSM: the walk goes on past it, and so does
  // the stop-and-wait that stops each FSM through this call.
  change_ns([](xrpeer::NsState& ns) {
    ns.file_systems[0].stop_status = 0;
    xrpeer::NsService proc;
    proc.type = 8;
    proc.name = "mover";
    ns.services.insert(ns.services.begin(), proc);
    ns.services.push_back(fsm_service("fs1", 5200, true, 0));
    // A standby on this host too, left for the stop-and-wait (a stopped FSM
    // leaves the list).
    ns.services.push_back(fsm_service("fs1", 5201, false, 1, true));
  });
  EXPECT_EQ(HYAdmin_FSMStopByHost(h_, "fs1", "localhost", err_), 0) << err_;
  EXPECT_EQ(ns_count(2053), 1u);
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), 0) << err_;
  EXPECT_EQ(ns_count(2053), 2u);
}

// ---- waits ----

TEST_F(Control, StartAndWaitNeedsTwoActivePollsInARow) {
  LocalFsmEntry out;
  EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 3, &out, err_), 0);
  EXPECT_EQ(out.state, 2u);
  EXPECT_STREQ(out.name, "fs1");
  EXPECT_EQ(sleeps(), std::vector<int>{1000});
}

TEST_F(Control, StartAndWaitTimesOutAfterItsBudget) {
  set_fs([](xrpeer::NsFileSystem& f) { f.auto_activate = false; });
  LocalFsmEntry out;
  EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 3, &out, err_), ADMIN_TIMED_OUT);
  EXPECT_EQ(sleeps().size(), 3u) << "four polls, three sleeps";
  EXPECT_EQ(ns_count(28), 4u);
}

TEST_F(Control, StartAndWaitWithNoTimePollsOnce) {
  LocalFsmEntry out;
  EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 0, &out, err_), ADMIN_TIMED_OUT);
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(Control, StartAndWaitReturnsAStartRefusalAtOnce) {
  set_fs([](xrpeer::NsFileSystem& f) { f.configured = false; });
  EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 3, nullptr, err_),
            ADMIN_NOT_CONFIGURED);
  EXPECT_TRUE(sleeps().empty());
  EXPECT_EQ(ns_count(28), 0u);
}

TEST_F(Control, AFailedPollClearsTheActiveMark) {
  // Active from the start; the second poll's search fails, so two more are
  // needed.
  int polls = 0;
  on_sleep([&] {
    ++polls;
    change_knob(28, [&](xrpeer::CommandKnob& k) { k.status = polls == 1 ? 1 : -1; });
  });
  EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 5, nullptr, err_), 0);
  EXPECT_EQ(sleeps().size(), 3u);
}

TEST_F(Control, WaitForStoppedFsmMakesOnePassWithNoBudget) {
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  int socket = admin_connections[h_].socket.load();
  int budget = 0;
  EXPECT_EQ(WaitForStoppedFsm(socket, "fs1", nullptr, &budget), ADMIN_TIMED_OUT);
  EXPECT_TRUE(sleeps().empty());
  EXPECT_EQ(WaitForStoppedFsm(socket, "nofs", nullptr, &budget), 0) << "not listed: stopped";
}

TEST_F(Control, WaitForStoppedFsmCountsItsBudgetDown) {
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  on_sleep([&] {
    if (sleeps().size() == 2)
      change_ns([](xrpeer::NsState& ns) { ns.locals[0].state = 0; });
  });
  int socket = admin_connections[h_].socket.load();
  int budget = 5;
  EXPECT_EQ(WaitForStoppedFsm(socket, "fs1", "ignored", &budget), 0);
  EXPECT_EQ(budget, 3);
  change_knob(28, [](xrpeer::CommandKnob& k) { k.error_code = 5; });
  EXPECT_EQ(WaitForStoppedFsm(socket, "fs1", nullptr, &budget), -1);
}

TEST_F(Control, StopAndWaitStopsTheFsmAndWaitsForIt) {
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), 0);
  EXPECT_EQ(ns_count(2053), 1u);
  EXPECT_TRUE(sleeps().empty());
}

class StopOrder : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    // Three FSMs of fs1: standby on ::1, the active one, another standby.
    change_ns([](xrpeer::NsState& ns) {
      ns.file_systems[0].stop_status = 0;
      ns.services.push_back(fsm_service("fs1", 5100, false, 1, true));
      ns.services.push_back(fsm_service("fs1", 5101, true, 0));
      xrpeer::NsService proc;
      proc.type = 8;
      proc.name = "fs1";
      ns.services.push_back(proc);
      ns.services.push_back(fsm_service("fs1", 5102, false, 2));
      ns.services.push_back(fsm_service("fs2", 5103, true, 0));
    });
  }
};

TEST_F(StopOrder, StandbysComeFirstInListOrderAndTheActiveOneLast) {
  AdminStopNode nodes[8];
  int n = admin_stop_order(h_, "fs1", nodes, 8, err_);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(nodes[0].entry.port, 5100u);
  EXPECT_STREQ(nodes[0].host, "::1");
  EXPECT_EQ(nodes[1].entry.port, 5102u);
  EXPECT_STREQ(nodes[1].host, "127.0.0.1");
  EXPECT_EQ(nodes[2].entry.port, 5101u);
  EXPECT_EQ(nodes[2].entry.state, 2u);
  // An array too short for every FSM of the file system refuses the order:
  // an FSM left out would be left running.
  n = admin_stop_order(h_, "fs1", nodes, 2, err_);
  EXPECT_EQ(n, -1);
  EXPECT_STREQ(err_, "More FSMs of fs1 are listed than one call stops (at most 2)");
}

// Two entries that both say active (a failover under way) are both stopped:
// the earlier one after the standbys listed before the later one, the later
// one last.
TEST_F(StopOrder, AnEarlierActiveEntryIsStoppedToo) {
  change_ns([](xrpeer::NsState& ns) {
    ns.services.push_back(fsm_service("fs1", 5104, true, 3, true));
  });
  AdminStopNode nodes[8];
  int n = admin_stop_order(h_, "fs1", nodes, 8, err_);
  ASSERT_EQ(n, 4);
  std::vector<uint32_t> ports;
  for (int i = 0; i < n; ++i) ports.push_back(nodes[i].entry.port);
  EXPECT_EQ(ports, (std::vector<uint32_t>{5100, 5102, 5101, 5104}));
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), 0) << err_;
  EXPECT_EQ(ns_count(2053), 4u);
}

// More FSMs of one file system than a call can keep: nothing is stopped and
// the caller is told, rather than 0 with some of them still running.
TEST_F(StopOrder, MoreFsmsThanOneCallStopsAreRefusedBeforeAnyStop) {
  change_ns([](xrpeer::NsState& ns) {
    for (int i = 0; i < ADMIN_MAX_STOP_NODES; ++i)
      ns.services.push_back(fsm_service("fs1", uint16_t(6000 + i), false, 4));
  });
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), -1);
  EXPECT_STREQ(err_, "More FSMs of fs1 are listed than one call stops (at most 64)");
  EXPECT_EQ(ns_count(2053), 0u);
}

TEST_F(StopOrder, EveryFsmIsStoppedAndWaitedFor) {
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), 0) << err_;
  EXPECT_EQ(ns_count(2053), 3u);
}

// With no time each wait makes one pass, and what it sees counts: FSMs that
// are gone at once are stopped, every one of them, not a time-out after the
// first. (A wait that sees its FSM still running then times out: see
// changing_cluster_test.)
TEST_F(StopOrder, WithNoTimeEachFsmIsStoppedAndLookedAtOnce) {
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 0, err_), 0) << err_;
  EXPECT_EQ(ns_count(2053), 3u);
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(StopOrder, AStopRefusalEndsTheCall) {
  change_ns([](xrpeer::NsState& ns) { ns.file_systems[0].stop_status = 4; });
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), ADMIN_NOT_LOCAL);
  EXPECT_EQ(ns_count(2053), 1u);
}

// ---- the unexported waits ----

TEST_F(Control, LaunchAndWaitFollowsTheProcessToItsEnd) {
  on_sleep([&] {
    if (sleeps().size() == 3)
      change_ns([](xrpeer::NsState& ns) {
        for (auto& l : ns.locals) l.state = 0;
      });
  });
  LocalFsmEntry out;
  EXPECT_EQ(admin_launch_and_wait(h_, "fs1", "127.0.0.1", 10, nullptr, &out, err_), 0);
  EXPECT_EQ(ns_count(2075), 1u);
  EXPECT_EQ(sleeps(), (std::vector<int>{250, 250, 250}));
}

TEST_F(Control, LaunchAndWaitCanBeInterrupted) {
  int cancel = 0;
  on_sleep([&] { __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE); });
  EXPECT_EQ(admin_launch_and_wait(h_, "fs1", "127.0.0.1", 10, &cancel, nullptr, err_),
            ADMIN_INTERRUPTED);
  EXPECT_STREQ(err_, "Wait interrupted");
}

TEST_F(Control, StopWaitSearchWaitsForStateZero) {
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_EQ(admin_stop_wait_search(h_, "fs1", "127.0.0.1", 3, nullptr, err_), 0);
  EXPECT_EQ(admin_stop_wait_search(h_, "fs1", "127.0.0.1", 3, nullptr, err_), ADMIN_NOT_FOUND);
}

// A process whose local entry is gone has ended as surely as one listed in
// state 0: the unexported waits end there rather than running out their time
// (or, with no limit, never ending). The stop is answered, and the entry goes
// away at the first sleep.
class GoneEntry : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    set_fs([](xrpeer::NsFileSystem& f) { f.stop_status = 0; });
    on_sleep([] { change_ns([](xrpeer::NsState& ns) { ns.locals.clear(); }); });
  }
};

TEST_F(GoneEntry, EndsTheStopWait) {
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_EQ(admin_stop_wait_search(h_, "fs1", "127.0.0.1", 3, nullptr, err_), 0) << err_;
  EXPECT_EQ(sleeps().size(), 1u);
}

TEST_F(GoneEntry, EndsTheLaunchWait) {
  EXPECT_EQ(admin_launch_and_wait(h_, "fs1", "127.0.0.1", 3, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(sleeps().size(), 1u);
}

}  // namespace
}  // namespace hy_test
