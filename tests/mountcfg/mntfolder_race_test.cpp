// The folders a failed mount made are removed only where no volume is
// mounted, with the test and the removal one step: a volume another thread
// (or process) attaches to such a folder meanwhile either is refused or
// keeps its folder, never stays mounted on a folder that is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "mount_fixture.h"
#include "mountcfg/mntfolder.h"
#include "winsim/volumes.h"

namespace {

class FolderRemovalTest : public mount_test::MountTest {};

std::mutex g_mu;
std::condition_variable g_cv;
bool g_at_removal = false;
bool g_go = false;

void hold_before_removal(const std::string& folder) {
  if (folder != "C:\\Mnt\\a\\b") return;
  std::unique_lock<std::mutex> lock(g_mu);
  g_at_removal = true;
  g_cv.notify_all();
  g_cv.wait(lock, [] { return g_go; });
}

TEST_F(FolderRemovalTest, AVolumeAttachedDuringTheRemovalKeepsItsFolder) {
  make_dir("C:\\Mnt\\a\\b");
  winsim::VolumeSpec v;
  v.name = "\\\\?\\Volume{55555555-0000-4000-8000-000000000001}\\";
  v.nt_device = "\\Device\\HyfsDisk_other";
  v.fs_type = "HYFS";
  v.drive_type = DRIVE_FIXED;
  ASSERT_EQ(winsim::volume_add(v), 0);
  g_at_removal = g_go = false;
  mnt_folder_remove_hook_for_tests(hold_before_removal);

  std::thread remover([] { mnt_folder_remove_made("C:\\Mnt\\a\\b", "C:\\Mnt"); });
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_at_removal; });
  }
  // Another mount attaches its volume to the folder now.
  std::mutex attach_mu;
  std::condition_variable attach_cv;
  bool attached_done = false;
  BOOL attached = FALSE;
  std::thread attacher([&] {
    BOOL ok = SetVolumeMountPointA("C:\\Mnt\\a\\b\\", v.name.c_str());
    std::lock_guard<std::mutex> lock(attach_mu);
    attached = ok;
    attached_done = true;
    attach_cv.notify_all();
  });
  {
    // The attach either completes at once (the removal holds nothing) or
    // waits for the removal's step to end; it is given a moment to land.
    std::unique_lock<std::mutex> lock(attach_mu);
    attach_cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return attached_done; });
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_go = true;
    g_cv.notify_all();
  }
  remover.join();
  attacher.join();
  mnt_folder_remove_hook_for_tests(nullptr);

  char there[272];
  const bool mounted = GetVolumeNameForVolumeMountPointA("C:\\Mnt\\a\\b\\", there, sizeof there);
  EXPECT_EQ(mounted, attached != FALSE);
  if (mounted)
    EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt\\a\\b"))) << "the mounted folder was removed";
  else
    EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\a\\b")));
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt")));
}

}  // namespace
