// The administration library against a cluster that changes under it: a
// name server that is frozen past a request's time-out or restarted while a
// wait watches it, another administrator who stops FSMs while a stop-and-wait
// walks the list, a refused activation, and peers that send every reply
// twice.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/proto/pmap.h"
#include "hy_env.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "support/test_env.h"

namespace hy_test {
namespace {

size_t pmap_connections() {
  size_t n = 0;
  for (const auto& e : peer().journal().find(xrpeer::Channel::Connection))
    if (e.key == "pmap") ++n;
  return n;
}

class Changing : public Fs1Test {
 protected:
  void TearDown() override {
    if (thawer_.joinable()) thawer_.join();
    Fs1Test::TearDown();
  }
  // Freezes the host; it thaws once a new port-mapper connection reaches it
  // (a client that lost its connection making it again).
  void freeze_until_reconnect() {
    const size_t before = pmap_connections();
    peer().freeze(true);
    thawer_ = std::thread([before] {
      for (int i = 0; i < 3000 && pmap_connections() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      peer().freeze(false);
    });
  }
  std::thread thawer_;
};

// An activation the name server refuses ("Internal use only", status 6) is
// a refusal to the console's call; the exported call keeps its table.
TEST_F(Changing, ARefusedActivationIsToldApartFromOneDone) {
  change_ns([](xrpeer::NsState& ns) {
    ns.file_systems[0].auto_activate = false;
    ns.file_systems[0].internal_only = true;
  });
  ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0) << err_;
  EXPECT_EQ(admin_fsm_activate(h_, "fs1", "127.0.0.1", err_), ADMIN_INTERNAL_ONLY);
  EXPECT_STREQ(err_, "Internal use only");
  EXPECT_EQ(HYAdmin_FSMActivate(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_STREQ(err_, "Internal use only");
  change_ns([](xrpeer::NsState& ns) { ns.file_systems[0].internal_only = false; });
  EXPECT_EQ(admin_fsm_activate(h_, "fs1", "127.0.0.1", err_), 0);
  EXPECT_STREQ(err_, "FSM Activated");
  EXPECT_EQ(admin_fsm_activate(h_, "nofs", "127.0.0.1", err_), ADMIN_NOT_FOUND);
}

// The FSM is active from the first poll on; right after it the host is
// frozen past one request time, or restarted. The next poll loses its
// connection, gets it back and sees the FSM active again: started, not timed
// out.
TEST_F(Changing, StartAndWaitGetsItsConnectionBackAfterAFreezeOrARestart) {
  struct Case {
    const char* what;
    std::function<void()> upset;
  };
  const Case cases[] = {
      {"restarted", [] { peer().restart(); }},
      {"frozen", [this] { freeze_until_reconnect(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = ns_connections();
    int slept = 0;
    on_sleep([&] {
      if (++slept == 1) c.upset();
    });
    LocalFsmEntry out{};
    EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 3, &out, err_), 0) << err_;
    EXPECT_STREQ(err_, "FSM fs1 is active on 127.0.0.1");
    EXPECT_EQ(slept, 1) << "active at the first poll and at the second";
    EXPECT_GE(ns_connections(before + 1), before + 1) << "the connection was made again";
    on_sleep(nullptr);
    if (thawer_.joinable()) thawer_.join();
    ASSERT_EQ(HYAdmin_FSMStop(h_, "fs1", 0, err_), 0) << err_;
  }
}

// A poll whose connection is lost makes it again once, and asks once more;
// a name server that drops the search on that fresh connection too is there
// and will not tell: the wait ends at once with that failure as its reason,
// rather than sleeping out its budget on connections it gives up.
TEST_F(Changing, ALostConnectionIsMadeAgainAtMostOncePerPoll) {
  change_knob(28, [](xrpeer::CommandKnob& k) { k.close_after = 0; });
  const size_t before = ns_connections();
  EXPECT_EQ(HYAdmin_FSMStartAndWait(h_, "fs1", "127.0.0.1", 3, nullptr, err_), -1);
  EXPECT_EQ(sleeps().size(), 0u) << "one poll";
  EXPECT_EQ(ns_count(28), 2u) << "asked on the connection it had, then on one made again";
  EXPECT_EQ(ns_connections(before + 1), before + 1) << "one connection made again";
  EXPECT_EQ(std::string(err_).rfind("FSM fs1 on 127.0.0.1: [Win32 error 10054]", 0), 0u) << err_;
}

// One budget of 3 seconds; the stop the FSM was asked for is done at the
// last pass (the third second): stopped, not timed out. With no time the
// wait makes one pass, and an FSM still running then is a time-out.
TEST_F(Changing, StopAndWaitReportsWhatItsLastPassSaw) {
  struct Case {
    int budget;
    int ends_at_sleep;  // the stop is done at this sleep; 0: never
    int result;
    const char* text;
  };
  const Case cases[] = {
      {3, 3, 0, "FSM fs1 on 127.0.0.1 stopped (ended)"},
      {0, 0, ADMIN_TIMED_OUT,
       "Timed out waiting for FSM fs1 on 127.0.0.1 to stop; last seen: active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    change_ns([](xrpeer::NsState& ns) { ns.file_systems[0].stop_delay_ms = 3600 * 1000; });
    ASSERT_EQ(HYAdmin_FSMStart(h_, "fs1", "127.0.0.1", err_), 0) << err_;
    int slept = 0;
    on_sleep([&] {
      if (++slept == c.ends_at_sleep)
        change_ns([](xrpeer::NsState& ns) { ns.running["fs1"].stop_at_ms = 0; });
    });
    EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", c.budget, err_), c.result);
    EXPECT_STREQ(err_, c.text);
    EXPECT_EQ(slept, c.budget);
    on_sleep(nullptr);
    change_ns([](xrpeer::NsState& ns) { xrpeer::ns_stop_all(ns); ns.services.clear(); ns.locals.clear(); });
  }
}

// Stop-and-wait against another administrator. The list is walked by
// ordinal; FSMs of other file systems listed first. The name server stops
// FSMs of fs1 as asked (and they leave its list).
class AnotherAdministrator : public Changing {
 protected:
  void SetUp() override {
    Changing::SetUp();
    change_ns([](xrpeer::NsState& ns) {
      ns.file_systems[0].stop_status = 0;
      ns.services.push_back(fsm_service("fs0", 5000, true));
    });
  }
  // fs1's entries still listed, as their ports.
  std::vector<uint32_t> fs1_listed() {
    std::vector<uint32_t> ports;
    FsmEntry e{};
    for (int k = 0; HYAdmin_NSListFsm(h_, k, &e, err_) == 0; ++k)
      if (std::string(e.name) == "fs1") ports.push_back(e.port);
    return ports;
  }
};

// fs0 is stopped by another administrator while the walk is at fs1's
// standby: fs1's active entry moves to the ordinal just read, and the walk
// ends without it. The call stops it too (a fresh list shows it), and only
// then says done.
TEST_F(AnotherAdministrator, StopAndWaitStopsAnFsmTheListMovedUnderIt) {
  change_ns([](xrpeer::NsState& ns) {
    ns.services.push_back(fsm_service("fs1", 5101, false, 1));
    ns.services.push_back(fsm_service("fs1", 5102, true, 0));
  });
  bool moved = false;
  peer().after_answer([&moved](int command, int index, xrpeer::NsState& ns) {
    if (command != 36 || index != 1 || moved) return;
    moved = true;
    std::erase_if(ns.services, [](const xrpeer::NsService& s) { return s.name == "fs0"; });
  });
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), 0) << err_;
  EXPECT_TRUE(moved);
  EXPECT_EQ(fs1_listed(), std::vector<uint32_t>{}) << "every FSM of fs1 stopped";
  EXPECT_EQ(ns_count(2053), 2u);
}

// fs1's standby (on another host) is stopped by another administrator right
// after the walk collected it: its stop finds no such FSM, a fresh list no
// longer shows it there, so it counts as stopped and the active one is
// stopped after it.
TEST_F(AnotherAdministrator, AnFsmStoppedByAnotherAdministratorCountsAsStopped) {
  xrpeer::NsService standby = fsm_service("fs1", 5101, false, 1);
  xrpeer::ns_parse_address("192.0.2.7", &standby.address);
  change_ns([&](xrpeer::NsState& ns) {
    ns.services.push_back(standby);
    ns.services.push_back(fsm_service("fs1", 5102, true, 0));
  });
  bool stopped_elsewhere = false;
  peer().after_answer([&](int command, int index, xrpeer::NsState& ns) {
    // The walk's end: the list was read whole.
    if (command != 36 || index != 3 || stopped_elsewhere) return;
    stopped_elsewhere = true;
    std::erase_if(ns.services, [](const xrpeer::NsService& s) { return s.port == 5101; });
  });
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), 0) << err_;
  EXPECT_TRUE(stopped_elsewhere);
  EXPECT_EQ(fs1_listed(), std::vector<uint32_t>{});
  EXPECT_EQ(ns_count(2053), 1u) << "the active one, on this host";

  // An FSM still listed there whose stop finds it not: a refusal, as before.
  change_ns([&](xrpeer::NsState& ns) { ns.services.push_back(fsm_service("fs1", 5103, true)); });
  change_ns([](xrpeer::NsState& ns) { ns.file_systems[0].stop_status = 1; });
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h_, "fs1", 5, err_), ADMIN_NOT_FOUND);
  EXPECT_STREQ(err_, "No FSM found");
}

// Another administrator stops the service listed first while a call walks
// the list past it: every later entry moves up one place, and fs1's (the
// only one of its name) moves to the place the walk has just read. A walk
// that reaches the end without it reads the list again, so no call takes
// fs1 for gone while it runs: the stops stop it, the look-ups find it, and
// a wait does not count it stopped.
TEST_F(AnotherAdministrator, AWalkTheListMovesUnderFindsWhatStaysListed) {
  enum List { kFsmList = 36, kLocalList = 28 };
  struct Case {
    const char* what;
    List list;
    std::function<int(char* err)> call;
    int result;
    bool stopped;  // fs1 is stopped by the call
  };
  const Case cases[] = {
      {"stop-and-wait", kFsmList, [this](char* err) { return HYAdmin_FSMStopAndWait(h_, "fs1", 5, err); },
       0, true},
      {"stop of the active FSM", kFsmList,
       [this](char* err) { return HYAdmin_FSMStop(h_, "fs1", 0, err); }, 0, true},
      {"stop by host", kFsmList,
       [this](char* err) { return HYAdmin_FSMStopByHost(h_, "fs1", "127.0.0.1", err); }, 0, true},
      {"locate", kFsmList,
       [this](char*) {
         FsmEntry e{};
         return HYAdmin_NSFsmLocate(h_, "fs1", -1, &e);
       },
       0, false},
      {"search of the local entries", kLocalList,
       [this](char* err) {
         LocalFsmEntry e{};
         return HYAdmin_NSFsmSearch(h_, "fs1", &e, err);
       },
       0, false},
      {"wait for stopped", kLocalList,
       [](char*) {
         char text[ADMIN_TEXT_SIZE] = "";
         const int s = FsmPmConnect("127.0.0.1", text, sizeof text);
         int seconds = 0;
         const int rc = WaitForStoppedFsm(s, "fs1", "127.0.0.1", &seconds);
         close(s);
         return rc;
       },
       ADMIN_TIMED_OUT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // fs1 runs here, listed after fs0 (and, among this host's own entries,
    // after a process).
    change_ns([](xrpeer::NsState& ns) {
      ns.services = {fsm_service("fs0", 5000, true), fsm_service("fs1", 5102, true)};
      xrpeer::NsLocalEntry process, fs1;
      process.service = fsm_service("proc0", 6000, true);
      process.service.type = 8;
      fs1.service = ns.services[1];
      ns.locals = {process, fs1};
    });
    ASSERT_EQ(fs1_listed().size(), 1u);
    const size_t stops = ns_count(2053);
    bool moved = false;
    peer().after_answer([&](int command, int index, xrpeer::NsState& ns) {
      if (command != c.list || index != 0 || moved) return;
      moved = true;
      if (c.list == kFsmList)
        std::erase_if(ns.services, [](const xrpeer::NsService& s) { return s.name == "fs0"; });
      else
        ns.locals.erase(ns.locals.begin());
    });
    EXPECT_EQ(c.call(err_), c.result) << err_;
    peer().after_answer(nullptr);
    EXPECT_TRUE(moved);
    EXPECT_EQ(ns_count(2053) - stops, c.stopped ? 1u : 0u);
    EXPECT_EQ(fs1_listed().size(), c.stopped ? 0u : 1u);
  }
}

// A peer sends every reply twice: the copies push the answers back, so a
// list read one reply a request would repeat its rows. The end's copy and
// the replies held behind it come at once, or (paced) the end's copy comes
// only as the answer to the next request. The list is refused, the
// connection given up (no later request takes a copy for its answer), and
// the trace log says why; a new connection reads the list right.
class TwiceSent : public FsmHyTest {};

std::string trace_log() {
  std::ifstream in(xrfs_test::install_root() + "/debug/hyadmin.log");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST_F(TwiceSent, AListIsOneAnswerOrNone) {
  change_ns([](xrpeer::NsState& ns) {
    for (const char* name : {"px1", "px2", "px3"}) {
      xrpeer::NsProxyConn c;
      c.name = name;
      ns.proxies.push_back(c);
    }
  });
  xrpeer::FsmData d = sample_data();
  for (int row = 0; row < 3; ++row) {
    xrpeer::FsmClientData c;
    c.id = uint64_t(row + 1);
    d.clients.push_back(c);
  }
  xrpeer::FsmProxyServerData px;
  px.addr[15] = 1;
  for (int i = 0; i < 3; ++i) {
    px.id[15] = uint8_t(i + 1);
    d.proxies.push_back(px);
  }
  fsm().set_data(d);

  // How the copies go: 0 not sent, 1 the end's with it, 2 the end's paced.
  struct Case {
    const char* what;
    bool name_server;
    std::function<void(int twice)> set;
    std::function<int(int handle)> read;
    const char* traced;
  };
  const Case cases[] = {
      {"proxy connections", true,
       [](int twice) {
         change_knob(30, [&](xrpeer::CommandKnob& k) {
           k.twice = twice != 0;
           k.twice_paced = twice == 2;
         });
       },
       [](int h) {
         ProxyConnection* list = nullptr;
         int n = HYAdmin_NSGetProxyConnections(h, &list);
         HYAdmin_NSFreeProxyConnections(list);
         return n;
       },
       "HYAdmin_NSGetProxyConnections: Name server reply "},
      {"clients", false,
       [this](int twice) {
         fsm().update([&](xrpeer::FsmData& f) {
           f.requests[22].twice = twice != 0;
           f.requests[22].twice_paced = twice == 2;
         });
       },
       [](int h) {
         ClientInfo* list = nullptr;
         int n = HYAdmin_GetClientList(h, &list);
         HYAdmin_FreeClientList(list);
         return n;
       },
       "HYAdmin_GetClientList: "},
      {"proxy servers", false,
       [this](int twice) {
         fsm().update([&](xrpeer::FsmData& f) {
           f.requests[25].twice = twice != 0;
           f.requests[25].twice_paced = twice == 2;
         });
       },
       [](int h) {
         ProxyServer* list = nullptr;
         int n = HYAdmin_FSGetProxyServers(h, &list);
         HYAdmin_FSFreeProxyServers(list);
         return n;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    for (int twice : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + (twice == 2 ? ", the end paced" : ""));
      auto connect = [&] {
        if (c.name_server) return ns_handle();
        FsmEntry e = entry();
        return HYAdmin_FSMConnect(0, &e);
      };
      int h = connect();
      ASSERT_GE(h, 0);
      ASSERT_EQ(c.read(h), 3) << "the list as it is";
      c.set(twice);
      const size_t traced_before = trace_log().size();
      EXPECT_LT(c.read(h), 0) << "refused, never read with repeated rows";
      EXPECT_EQ(admin_connections[h].socket.load(), -1) << "the connection was given up";
      if (c.traced) {
        EXPECT_NE(trace_log().find(c.traced, traced_before), std::string::npos) << trace_log();
      }
      c.set(0);
      h = connect();
      EXPECT_EQ(c.read(h), 3) << "a new connection reads it right";
    }
  }
}

}  // namespace
}  // namespace hy_test
