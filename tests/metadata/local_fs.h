// A file system on local device files for metadata tests that go through the
// loader and the physical I/O layer: a configuration text loaded in the
// server's mode, the stand-in name server the I/O layer asks for disks, and
// a clean state of the loader, the I/O layer and the ICB around each test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/sb/icb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"
#include "support/peer/local_peer.h"
#include "support/test_env.h"

namespace localfs {

inline void quiet_syslog(int, const char*, ...) {}

// A device file of the given bytes (sparse) under the test folder.
inline std::string device_file(const std::string& name, uint64_t bytes) {
  std::string dev = xrfs_test::base_dir() + "/" + name;
  { std::ofstream f(dev, std::ios::trunc); }
  std::filesystem::resize_file(dev, bytes);
  return dev;
}

// One disk type, one disk on a local file and one metadata-and-journal group.
inline std::string one_disk_config(int block_size, int sector_size, uint64_t sectors,
                                   const std::string& dev, int breadth,
                                   const std::string& globals = "") {
  return "FsBlockSize " + std::to_string(block_size) + "\n" + globals +
         "[DiskType dt]\nSectors " + std::to_string(sectors) + "\nSectorSize " +
         std::to_string(sector_size) + "\n[Disk d0]\nType dt\nDeviceName \"" + dev +
         "\"\n[StripeGroup sg0]\nNode d0 0\nStripeBreadth " + std::to_string(breadth) +
         "\nMetadata Yes\nJournal Yes\n";
}

// Loads text in the server's mode as file system fs; the result, with the
// messages in *messages when given.
inline int load(const std::string& text, std::string* messages = nullptr,
                const std::string& fs = "localfs") {
  std::string path = xrfs_test::base_dir() + "/localfs_load.cfg";
  std::ofstream(path, std::ios::trunc) << text;
  int fd = open(path.c_str(), O_RDONLY);
  set_fs_name(fs.c_str());
  char* msgs = nullptr;
  int rc = cfg_load_fd(CFG_MODE_SERVER, fd, &msgs, nullptr);
  close(fd);
  if (messages) *messages = msgs ? msgs : "";
  free(msgs);
  return rc;
}

class LocalFsTest : public testing::Test {
 protected:
  void SetUp() override {
    lib_hooks.syslog_hook = quiet_syslog;
    physio_reset_for_tests();
    cfgtables_reset_for_tests();
    icb_reset_for_test();
    std::string err;
    peer_ = xrfs_test::start_local_peer(xrfs_test::base_dir() + "/localfs_peer",
                                        xrfs_test::install_root(), &err);
    ASSERT_TRUE(peer_) << err;
  }
  void TearDown() override {
    physio_reset_for_tests();
    cfgtables_reset_for_tests();
    icb_reset_for_test();
    force_stripe_alignment = 0;
    binode_set_geometry_fs(512, 4096);
    set_fs_name("default");
    peer_.reset();
  }
  std::unique_ptr<xrpeer::ClusterPeer> peer_;
};

}  // namespace localfs
