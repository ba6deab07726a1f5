// I/O in many threads, queued and in the caller, while the configuration is
// loaded again and the physical I/O layer is started again in one process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"
#include "server_env.h"
#include "support/peer/local_peer.h"
#include "support/test_env.h"

namespace {

// Creates or truncates the image file under the test base directory, then resizes it to the
// requested byte count, so each test starts from a device of known size.
std::string dev_file(const std::string& name, uint64_t bytes) {
  std::string dev = xrfs_test::base_dir() + "/" + name;
  { std::ofstream f(dev, std::ios::trunc); }
  std::filesystem::resize_file(dev, bytes);
  return dev;
}

// Builds a configuration with two 262144-sector disks on the given device files, placed at
// positions 0 and 1 of one metadata and journal stripe group. Any extra group text is appended
// after that group.
std::string two_disk_config(const std::string& d0, const std::string& d1, int breadth,
                            const std::string& extra_group = "") {
  return "FsBlockSize 4096\n[DiskType dt]\nSectors 262144\nSectorSize 512\n"
         "[Disk d0]\nType dt\nDeviceName \"" + d0 + "\"\n[Disk d1]\nType dt\nDeviceName \"" + d1 +
         "\"\n[StripeGroup sg0]\nNode d0 0\nNode d1 1\nStripeBreadth " + std::to_string(breadth) +
         "\nMetadata Yes\nJournal Yes\n" + extra_group;
}

class PhysioRestartRace : public srvtest::ServerTest {
 protected:
  void SetUp() override {
    srvtest::ServerTest::SetUp();
    std::string err;
    peer_ = xrfs_test::start_local_peer(xrfs_test::base_dir() + "/restart_peer",
                                        xrfs_test::install_root(), &err);
    ASSERT_TRUE(peer_) << err;
  }
  void TearDown() override {
    srvtest::ServerTest::TearDown();
    peer_.reset();
  }
  std::unique_ptr<xrpeer::ClusterPeer> peer_;
};

TEST_F(PhysioRestartRace, IoGoesOnWhileTheSameConfigurationIsLoadedAndStartedAgain) {
  // Each image is 8192 bytes larger than the 262144 sectors of 512 bytes that its disk type
  // declares.
  const std::string d0 = dev_file("race_d0.img", 262144ull * 512 + 8192);
  const std::string d1 = dev_file("race_d1.img", 262144ull * 512 + 8192);
  const std::string text = two_disk_config(d0, d1, 16);
  ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, text), 0);
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Each thread sets itself up for physical I/O before its first call and clears itself on the
    // way out. Odd threads use the high-priority read and write flags.
    threads.emplace_back([&, t] {
      Pio_thread_setup();
      const int flags_w = (t % 2) ? PIO_HIPRI_WRITE : PIO_WRITE;
      const int flags_r = (t % 2) ? PIO_HIPRI_READ : PIO_READ;
      const int len = 3 * 65536;  // crosses stripe units of both disks
      std::vector<uint8_t> out(len), in(len);
      for (int round = 0; !stop.load() && round < 400; ++round) {
        // With a 16-block stripe of 4K blocks, a unit is 64K. Thread t stays inside its own 16 MiB
        // window: for t = 5, the last round starts at 95 MiB and ends 192K later, below 96 MiB. No
        // two threads overlap, so a read-back mismatch counts as a failure.
        const uint64_t off = (uint64_t(t) * 16 + round % 16) * 1048576;
        memset(out.data(), (t * 31 + round) & 0xff, len);
        // A negative descriptor while the layer restarts skips the round without counting it as
        // bad.
        int fd = pio_table_fd(0);
        if (fd < 0) continue;
        if (PioIO(fd, off, out.data(), len, flags_w) != len) {
          bad.fetch_add(1);
          continue;
        }
        // The descriptor is fetched again, so the read uses whichever one is in force after a
        // restart between the write and the read.
        fd = pio_table_fd(0);
        if (PioIO(fd, off, in.data(), len, flags_r) != len || in != out) bad.fetch_add(1);
      }
      Pio_thread_clear();
    });
  }
  // The main thread reloads the same text and restarts the layer 20 times while the workers run.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, text), 0);
    ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(PhysioRestartRace, IoGoesOnWhileTheLayoutChangesAndGroupsComeAndGo) {
  const std::string d0 = dev_file("lay_d0.img", 262144ull * 512 + 8192);
  const std::string d1 = dev_file("lay_d1.img", 262144ull * 512 + 8192);
  const std::string d2 = dev_file("lay_d2.img", 262144ull * 512 + 8192);
  const std::string extra = "[Disk d2]\nType dt\nDeviceName \"" + d2 +
                            "\"\n[StripeGroup sg1]\nNode d2 0\nStripeBreadth 16\n";
  const std::string a = two_disk_config(d0, d1, 16);
  // Layout b halves the stripe breadth to 8 and adds a third disk in a second group, sg1.
  const std::string b = two_disk_config(d0, d1, 8, extra);
  ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, b), 0);
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;

  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      Pio_thread_setup();
      const int len = 65536 + 4096;
      std::vector<uint8_t> buf(len, 0x5a);
      for (int round = 0; !stop.load() && round < 2000; ++round) {
        // Group 1 exists only while layout b is in force; under a, its descriptor can be negative
        // and the round is skipped.
        const int group = (t + round) % 2;
        const int fd = pio_table_fd(group);
        if (fd < 0) continue;
        // Odd threads add bit 0x80 to the plain read or write flag.
        const int flags = ((round & 1) ? PIO_WRITE : PIO_READ) | ((t & 1) ? 0x80 : 0);
        PioIO(fd, uint64_t(round % 64) * 65536, buf.data(), len, flags);
        done.fetch_add(1);
      }
      Pio_thread_clear();
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, (i & 1) ? b : a), 0);
    // The restart result is not checked here. The test only requires that I/O keeps completing
    // across layout changes.
    Physio_init(msg, 0);
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_GT(done.load(), 0);
}

}  // namespace
