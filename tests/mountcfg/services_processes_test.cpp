// The client library's service operations run by several processes at once
// (racer/svc_racer.cpp), each held where it is about to change the service
// until all of them have looked at it: each must reach what it is for (the
// service created, started, stopped, deleted) and report success, whichever
// process's change the service manager took first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/fresh_host.h"
#include "support/proc_group.h"
#include "winsim/paths.h"
#include "winsim/services.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 4;

struct Op {
  const char* name;
  enum { None, Created, Running } setup;
  const char* hold;   // the service manager's call the processes meet at
  DWORD state_after;  // 0: the service is gone
  bool reboot;        // the reboot flag may be set (a service already marked)
};
void PrintTo(const Op& op, std::ostream* os) { *os << op.name << " at " << op.hold; }

class ServiceProcesses : public xrfs_test::FreshHostTest, public ::testing::WithParamInterface<Op> {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    std::filesystem::create_directories(winsim::host_path("C:\\bin"));
    std::ofstream(winsim::host_path("C:\\bin\\svc.exe")) << "x";
    m_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    if (m_) CloseServiceHandle(m_);
    FreshHostTest::TearDown();
  }
  SC_HANDLE m_ = nullptr;
};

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
  xrfs_test::ProcGroup group;
  for (int i = 0; i < kProcesses; ++i)
    ASSERT_GT(group.spawn({SVC_RACER_PATH, op.name, std::to_string(kRounds), op.hold}), 0);
  std::string line;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "ready");
  }
  for (int k = 0; k < kRounds; ++k) {
    group.go();
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(group.report(&line)) << "round " << k;
      ASSERT_EQ(line, std::string("at ") + op.hold);
    }
    group.go();
    std::map<std::string, int> results;
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(group.report(&line)) << "round " << k;
      std::istringstream in(line);
      int round = -1;
      std::string rest;
      in >> round;
      std::getline(in, rest);
      ASSERT_EQ(round, k) << line;
      ++results[rest];
    }
    std::ostringstream seen;
    for (const auto& [rc, n] : results) seen << " " << n << " x (" << rc << ")";
    EXPECT_EQ(results[" 0 0"] + (op.reboot ? results[" 0 1"] : 0), kProcesses)
        << op.name << ", round " << k << ": result, reboot flag:" << seen.str();
    EXPECT_EQ(winsim::service_state(("svc" + std::to_string(k)).c_str()), op.state_after)
        << op.name << ", round " << k;
  }
  for (pid_t pid : group.pids()) EXPECT_EQ(group.wait(pid), 0);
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

}  // namespace
