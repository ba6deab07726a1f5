// The info control block built and checked through the physical I/O layer
// on a local device, at every geometry the configuration allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/sb/icb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"
#include "support/peer/local_peer.h"
#include "support/test_env.h"

namespace {

// Discards library syslog output so it does not mix with the test's own.
void quiet_syslog(int, const char*, ...) {}

struct Geometry {
  int block_size;
  int sector_size;
  // Breadth counts file-system blocks, not sectors.
  int breadth;        // stripe breadth in blocks
  int aligned;        // force_stripe_alignment at build
  int inode_size;     // 512: small inodes, larger: big inodes
};

class IcbDeviceTest : public testing::TestWithParam<Geometry> {
 protected:
  // Clears the physical I/O, configuration and ICB state an earlier parameter left, then starts a
  // local peer; if the peer fails to start, the test stops with its error.
  void SetUp() override {
    lib_hooks.syslog_hook = quiet_syslog;
    physio_reset_for_tests();
    cfgtables_reset_for_tests();
    icb_reset_for_test();
    std::string err;
    peer_ = xrfs_test::start_local_peer(xrfs_test::base_dir() + "/icbpeer",
                                        xrfs_test::install_root(), &err);
    ASSERT_TRUE(peer_) << err;
  }
  // Puts the process-wide settings back to their defaults: alignment off, 512-byte inodes in
  // 4096-byte blocks, and the name "default".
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

// Writes the text to a configuration file, names the file system "icbfs" and loads it in server
// mode. The loader's messages become a test failure only when the load fails, and they are freed
// in every case.
int load(const std::string& text) {
  std::string path = xrfs_test::base_dir() + "/icbdev.cfg";
  std::ofstream(path, std::ios::trunc) << text;
  int fd = open(path.c_str(), O_RDONLY);
  set_fs_name("icbfs");
  char* msgs = nullptr;
  int rc = cfg_load_fd(CFG_MODE_SERVER, fd, &msgs, nullptr);
  close(fd);
  if (rc != 0 && msgs) ADD_FAILURE() << msgs;
  free(msgs);
  return rc;
}

TEST_P(IcbDeviceTest, WhatTheBuildWritesTheCheckAccepts) {
  const Geometry g = GetParam();
  // 8 MiB divided by the sector size, times 16, is 128 MiB of sectors. With 4096-byte sectors that
  // is 2048 × 16 = 32768.
  const uint64_t sectors = 8ull * 1024 * 1024 / g.sector_size * 16;  // 128 MiB
  std::string dev = xrfs_test::base_dir() + "/icb_" + std::to_string(g.block_size) + "_" +
                    std::to_string(g.sector_size) + "_" + std::to_string(g.breadth) + "_" +
                    std::to_string(g.aligned) + "_" + std::to_string(g.inode_size) + ".img";
  {
    std::ofstream f(dev, std::ios::trunc);
  }
  // The image is 4 MiB longer than the configured sectors.
  std::filesystem::resize_file(dev, sectors * g.sector_size + 4 * 1024 * 1024);
  // One disk in one stripe group that holds both the metadata and the journal.
  std::string text = "FsBlockSize " + std::to_string(g.block_size) +
                     "\n[DiskType dt]\nSectors " + std::to_string(sectors) + "\nSectorSize " +
                     std::to_string(g.sector_size) + "\n[Disk d0]\nType dt\nDeviceName \"" + dev +
                     "\"\n[StripeGroup sg0]\nNode d0 0\nStripeBreadth " +
                     std::to_string(g.breadth) + "\nMetadata Yes\nJournal Yes\n";
  ASSERT_EQ(load(text), 0);
  force_stripe_alignment = g.aligned;
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  Pio_thread_setup();
  ASSERT_EQ(binode_set_geometry(g.inode_size), 0);
  const int fd = pio_table_fd(meta_sg_index);
  ASSERT_GE(fd, 0);

  ASSERT_EQ(icb_build(fd, static_cast<uint32_t>(NumParts), 1, 0), 0);
  // Copies the in-core ICB the build produced, to compare with what the check reads back.
  std::vector<uint8_t> built(icb_incore, icb_incore + ICB_SIZE);

  force_stripe_alignment = !g.aligned;
  const int bits = icb_check(fd, static_cast<uint32_t>(NumParts));
  EXPECT_EQ(bits, 0);
  EXPECT_EQ(force_stripe_alignment, g.aligned);
  ASSERT_NE(icb_incore, nullptr);
  // The block the check loads must match the built one byte for byte.
  EXPECT_EQ(0, memcmp(built.data(), icb_incore, ICB_SIZE));
  Pio_thread_clear();
}

// Block sizes from 4 KiB to 64 KiB, 512- and 4096-byte sectors, breadths of 1 to 16 blocks,
// alignment on and off, and inode sizes from 512 to 4096 bytes.
INSTANTIATE_TEST_SUITE_P(
    Geometries, IcbDeviceTest,
    testing::Values(Geometry{4096, 512, 16, 0, 512}, Geometry{4096, 512, 16, 1, 512},
                    Geometry{4096, 4096, 16, 0, 512}, Geometry{4096, 4096, 16, 1, 512},
                    Geometry{16384, 512, 4, 1, 512}, Geometry{65536, 4096, 1, 1, 512},
                    Geometry{4096, 512, 16, 1, 1024}, Geometry{16384, 4096, 4, 1, 4096},
                    Geometry{4096, 512, 1, 0, 1024}, Geometry{4096, 512, 16, 0, 2048}));

}  // namespace
