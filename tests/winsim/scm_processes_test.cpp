// Services, shares, mount points and the client driver's volumes are one
// machine for every process: eight processes (racer/scm_racer.cpp) make the
// same call at the same moment, round after round, and exactly one of them
// succeeds each time while the others get the number the system gives the
// second caller; a service handle held in another process keeps a deleted
// service marked for deletion, a volume lock held in another process goes
// with that process, and a mount whose volume another process removes
// meanwhile leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fresh_host.h"
#include "support/proc_group.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/services.h"
#include "winsim/shares.h"
#include "winsim/volumes.h"
#include "winsim/xrfsdev.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 10;

class ScmProcessesTest : public xrfs_test::FreshHostTest {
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
  SC_HANDLE create(const std::string& name) {
    return CreateServiceA(m_, name.c_str(), "Display", SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                          "C:\\bin\\svc.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  NET_API_STATUS add_share(const std::string& name) {
    std::u16string wname = winsim::utf16_from_utf8(name), path = u"C:\\share";
    SHARE_INFO_2 info{};
    info.shi2_netname = wname.data();
    info.shi2_path = path.data();
    info.shi2_max_uses = SHI_USES_UNLIMITED;
    return NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr);
  }
  SC_HANDLE m_ = nullptr;
};

struct Race {
  const char* op;
  DWORD second;  // what every caller but the first gets
  enum { None, Created, Running, Shared, Folder, Driver } setup;
};
void PrintTo(const Race& r, std::ostream* os) { *os << r.op; }

class ScmRace : public ScmProcessesTest, public ::testing::WithParamInterface<Race> {};

TEST_P(ScmRace, OneCallerSucceedsAndTheOthersGetTheSecondCallersNumber) {
  const Race r = GetParam();
  for (int k = 0; k < kRounds; ++k) {
    const std::string n = std::to_string(k);
    if (r.setup == Race::Created || r.setup == Race::Running) {
      SC_HANDLE s = create("svc" + n);
      ASSERT_NE(s, nullptr);
      if (r.setup == Race::Running) {
        ASSERT_TRUE(StartServiceA(s, 0, nullptr));
      }
      CloseServiceHandle(s);
    }
    if (r.setup == Race::Shared) {
      ASSERT_EQ(add_share("share" + n), 0u);
    }
    if (r.setup == Race::Folder) {
      std::filesystem::create_directories(winsim::host_path("C:\\mp" + n));
    }
  }
  if (r.setup == Race::Driver) {
    // The client driver's service, running: its device takes requests.
    SC_HANDLE s = CreateServiceA(m_, "xrfs", "X", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "C:\\x.sys", nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    ASSERT_EQ(winsim::service_set_state("xrfs", SERVICE_RUNNING), 0);
  }
  if (r.setup == Race::Folder) {
    winsim::VolumeSpec v;
    v.name = "\\\\?\\Volume{0000race-0000-0000-0000-000000000001}\\";
    v.nt_device = "\\Device\\Race1";
    v.fs_type = "HYFS";
    ASSERT_EQ(winsim::volume_add(v), 0);
  }
  xrfs_test::ProcGroup group;
  for (int i = 0; i < kProcesses; ++i)
    ASSERT_GT(group.spawn({SCM_RACER_PATH, r.op, std::to_string(kRounds)}), 0);
  std::string line;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "ready");
  }
  for (int k = 0; k < kRounds; ++k) {
    group.go();
    std::map<DWORD, int> results;
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(group.report(&line)) << "round " << k;
      std::istringstream in(line);
      int round = -1;
      DWORD rc = 0;
      in >> round >> rc;
      ASSERT_EQ(round, k) << line;
      ++results[rc];
    }
    std::ostringstream seen;
    for (const auto& [rc, n] : results) seen << " " << n << " x " << rc;
    EXPECT_EQ(results[0], 1) << r.op << ", round " << k << ":" << seen.str();
    EXPECT_EQ(results[r.second], kProcesses - 1) << r.op << ", round " << k << ":" << seen.str();
  }
  for (pid_t pid : group.pids()) EXPECT_EQ(group.wait(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ScmRace,
    ::testing::Values(Race{"create", 1073, Race::None}, Race{"start", 1056, Race::Created},
                      Race{"stop", 1062, Race::Running}, Race{"add", 2118, Race::None},
                      Race{"del", 2310, Race::Shared}, Race{"mount", 145, Race::Folder},
                      Race{"drvmount", 183, Race::Driver}),
    [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.op); });

// A service deleted while another process holds a handle to it stays marked
// for deletion (a create fails with 1072) until that handle goes, closed or
// with its process.
TEST_F(ScmProcessesTest, AHandleInAnotherProcessKeepsADeletedServiceMarked) {
  for (bool kill_holder : {false, true}) {
    SCOPED_TRACE(kill_holder ? "holder killed" : "holder closes");
    SC_HANDLE s = create("held");
    ASSERT_NE(s, nullptr);
    xrfs_test::ProcGroup group;
    pid_t holder = group.spawn({SCM_RACER_PATH, "hold", "held"});
    std::string line;
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "held");

    ASSERT_TRUE(DeleteService(s));
    ASSERT_TRUE(CloseServiceHandle(s));
    EXPECT_TRUE(winsim::service_marked_for_delete("held"));
    EXPECT_EQ(create("held"), nullptr);
    EXPECT_EQ(GetLastError(), 1072u);

    if (kill_holder) {
      group.end(holder, SIGKILL);
    } else {
      group.go();
      ASSERT_TRUE(group.report(&line));
      EXPECT_EQ(line, "closed");
      EXPECT_EQ(group.wait(holder), 0);
    }
    EXPECT_EQ(OpenServiceA(m_, "held", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), 1060u);
    s = create("held");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(DeleteService(s));
    ASSERT_TRUE(CloseServiceHandle(s));
  }
}

// A volume removed (dismounted) by another process while a mount on it is
// under way: the mount fails, and leaves no mount point naming the volume
// that is gone, which would hold the folder against every later mount.
TEST_F(ScmProcessesTest, AMountOfAVolumeRemovedMeanwhileLeavesTheFolderFree) {
  winsim::VolumeSpec v;
  v.name = "\\\\?\\Volume{0000race-0000-0000-0000-000000000001}\\";
  v.nt_device = "\\Device\\Race1";
  v.fs_type = "HYFS";
  ASSERT_EQ(winsim::volume_add(v), 0);
  std::filesystem::create_directories(winsim::host_path("C:\\mpgone"));
  xrfs_test::ProcGroup group;
  pid_t mounter = group.spawn({SCM_RACER_PATH, "mounthold", "mpgone"});
  std::string line;
  ASSERT_TRUE(group.report(&line));
  ASSERT_EQ(line, "at SetVolumeMountPointA");
  ASSERT_EQ(winsim::volume_remove(v.name), 0);
  group.go();
  ASSERT_TRUE(group.report(&line));
  EXPECT_EQ(line, "2");
  EXPECT_EQ(group.wait(mounter), 0);

  char name[300] = "";
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("C:\\mpgone\\", name, sizeof name)) << name;
  ASSERT_EQ(winsim::volume_add(v), 0);
  EXPECT_TRUE(SetVolumeMountPointA("C:\\mpgone\\", v.name.c_str())) << GetLastError();
}

// A volume locked by another process stays locked for every other handle
// until that process unlocks it or ends: a lock its process never released
// (killed) does not block the volume for good.
TEST_F(ScmProcessesTest, AVolumeLockGoesWithItsProcess) {
  const std::string volume = "\\\\?\\Volume{5e2a0c11-0000-0000-0000-000000000001}";
  winsim::VolumeSpec spec;
  spec.name = volume + "\\";
  spec.nt_device = "\\Device\\HyfsDisk_fs1";
  spec.fs_type = "HYFS";
  ASSERT_EQ(winsim::volume_add(spec), 0);
  for (bool kill_holder : {false, true}) {
    SCOPED_TRACE(kill_holder ? "holder killed" : "holder closes");
    xrfs_test::ProcGroup group;
    pid_t holder = group.spawn({SCM_RACER_PATH, "lock", volume});
    std::string line;
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "locked");
    winsim::DrvHandle v = winsim::drv_open(volume.c_str(), 0, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(winsim::drv_io_control(v, winsim::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), 5u);
    if (kill_holder) {
      group.end(holder, SIGKILL);
    } else {
      group.go();
      ASSERT_TRUE(group.report(&line));
      EXPECT_EQ(line, "closed");
      EXPECT_EQ(group.wait(holder), 0);
    }
    EXPECT_TRUE(winsim::drv_io_control(v, winsim::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr))
        << GetLastError();
    winsim::drv_close(v);
  }
}

}  // namespace
