// The client library's service and share operations run by several
// processes at once (racer/client_racer.cpp), each held where it is about to
// change the service until all of them have looked at it (the share refresh
// looks and changes in one transaction, so its processes only start
// together): each must
// reach what it is for (the service created, started, stopped, deleted; the
// shares of a mounted drive re-created) and report success, whichever
// process's change winsim took first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fresh_host.h"
#include "support/proc_group.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/services.h"
#include "winsim/shares.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 4;

class ClientProcesses : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    std::filesystem::create_directories(winsim::host_path("C:\\bin"));
    std::ofstream(winsim::host_path("C:\\bin\\svc.exe")) << "x";
    std::filesystem::create_directories(winsim::host_path("C:\\share"));
    m_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    if (m_) CloseServiceHandle(m_);
    FreshHostTest::TearDown();
  }

  // Runs kRounds rounds of op in kProcesses racers held at each of the
  // winsim calls in holds in turn; after each round, check(k, results) with
  // how many processes gave each "<result> <reboot flag>".
  template <typename Check>
  void run_rounds(const char* op, const std::vector<std::string>& holds, Check check) {
    std::string hold_list;
    for (const auto& h : holds) hold_list += (hold_list.empty() ? "" : ",") + h;
    xrfs_test::ProcGroup group;
    for (int i = 0; i < kProcesses; ++i)
      ASSERT_GT(group.spawn({CLIENT_RACER_PATH, op, std::to_string(kRounds), hold_list}), 0);
    std::string line;
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(group.report(&line));
      ASSERT_EQ(line, "ready");
    }
    for (int k = 0; k < kRounds; ++k) {
      for (const std::string& hold : holds) {
        group.go();
        for (int i = 0; i < kProcesses; ++i) {
          ASSERT_TRUE(group.report(&line)) << "round " << k;
          ASSERT_EQ(line, "at " + hold);
        }
      }
      group.go();
      std::map<std::string, int> results;
      for (int i = 0; i < kProcesses; ++i) {
        ASSERT_TRUE(group.report(&line)) << "round " << k;
        std::istringstream in(line);
        int round = -1;
        std::string rest;
        in >> round >> std::ws;
        std::getline(in, rest);
        ASSERT_EQ(round, k) << line;
        ++results[rest];
      }
      std::ostringstream seen;
      for (const auto& [rc, n] : results) seen << " " << n << " x (" << rc << ")";
      SCOPED_TRACE(std::string(op) + ", round " + std::to_string(k) +
                   ": result, reboot flag:" + seen.str());
      check(k, results);
    }
    for (pid_t pid : group.pids()) EXPECT_EQ(group.wait(pid), 0);
  }

  SC_HANDLE m_ = nullptr;
};

struct Op {
  const char* name;
  enum { None, Created, Running } setup;
  const char* hold;   // the service manager's call the processes meet at
  DWORD state_after;  // 0: the service is gone
  bool reboot;        // the reboot flag may be set (a service already marked)
};
void PrintTo(const Op& op, std::ostream* os) { *os << op.name << " at " << op.hold; }

class ServiceProcesses : public ClientProcesses, public ::testing::WithParamInterface<Op> {};

TEST_P(ServiceProcesses, EveryCallerReachesTheStateAndReportsSuccess) {
  const Op op = GetParam();
  for (int k = 0; k < kRounds; ++k) {
    if (op.setup == Op::None) continue;
    SC_HANDLE s = CreateServiceA(m_, ("svc" + std::to_string(k)).c_str(), "Display",
                                 SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, "C:\\bin\\svc.exe", nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    if (op.setup == Op::Running) {
      ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    }
    CloseServiceHandle(s);
  }
  run_rounds(op.name, {op.hold}, [&](int k, std::map<std::string, int>& results) {
    EXPECT_EQ(results["0 0"] + (op.reboot ? results["0 1"] : 0), kProcesses);
    EXPECT_EQ(winsim::service_state(("svc" + std::to_string(k)).c_str()), op.state_after);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ServiceProcesses,
    ::testing::Values(Op{"create", Op::None, "CreateServiceA", SERVICE_STOPPED, false},
                      Op{"start", Op::None, "CreateServiceA", SERVICE_RUNNING, false},
                      Op{"start", Op::Created, "StartServiceA", SERVICE_RUNNING, false},
                      Op{"stop", Op::Running, "ControlService", SERVICE_STOPPED, false},
                      Op{"delete", Op::Running, "ControlService", 0, true},
                      Op{"delete", Op::Created, "DeleteService", 0, true}),
    [](const ::testing::TestParamInfo<Op>& info) {
      return std::string(info.param.name) + "_at_" + info.param.hold;
    });

// Mounts on one drive refresh its shares at once: the refreshes, started
// together, meet at every share (one re-creates it while the others wait for
// the store, find it deleted and noted by another, or find it back). Each
// reports success, and the share stays, with its stored definition.
TEST_F(ClientProcesses, SharesRefreshedAtOnceAreThereAndEveryRefreshSucceeds) {
  std::u16string name = u"share", path = u"C:\\share", remark = u"kept";
  SHARE_INFO_2 info{};
  info.shi2_netname = name.data();
  info.shi2_path = path.data();
  info.shi2_remark = remark.data();
  info.shi2_permissions = 3;
  info.shi2_max_uses = 9;
  ASSERT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr), 0u);
  run_rounds("refresh", {}, [&](int, std::map<std::string, int>& results) {
    EXPECT_EQ(results["0 0"], kProcesses);
    auto live = winsim::live_shares();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].path, "C:\\share");
    EXPECT_EQ(live[0].remark, "kept");
    EXPECT_EQ(live[0].permissions, 3u);
    EXPECT_EQ(live[0].max_uses, 9u);
  });
}

}  // namespace
