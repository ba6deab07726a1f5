// A configuration load while the metadata of a running file system is in
// use: the values the metadata code places its blocks by stay those of the
// configuration in force.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "local_fs.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"

namespace {

using localfs::LocalFsTest;

class ConfigReloadTest : public LocalFsTest {
 protected:
  void TearDown() override {
    sb_reset_for_test();
    LocalFsTest::TearDown();
  }
};

// Reads the superblock record straight from the device file: its 8-byte
// marker at byte `at` of the group's data area (which starts after the
// label area of one file-system block on a local device).
std::vector<uint8_t> raw(const std::string& dev, uint64_t at, size_t n) {
  std::vector<uint8_t> out(n);
  FILE* f = fopen(dev.c_str(), "rb");
  EXPECT_TRUE(f);
  if (!f) return out;
  fseek(f, static_cast<long>(at), SEEK_SET);
  EXPECT_EQ(fread(out.data(), 1, n, f), n);
  fclose(f);
  return out;
}

TEST_F(ConfigReloadTest, RefusedReloadKeepsTheBlockSizeTheFileSystemRunsWith) {
  const int bs = 16384;
  const uint64_t sectors = 262144;  // 128 MiB of 512-byte sectors
  std::string dev = localfs::device_file("reload_sb.img", sectors * 512 + bs);
  const std::string good = localfs::one_disk_config(bs, 512, sectors, dev, 4);
  ASSERT_EQ(localfs::load(good), 0);
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  Pio_thread_setup();
  ASSERT_EQ(binode_set_geometry(512), 0);
  const int fd = pio_table_fd(meta_sg_index);
  ASSERT_EQ(icb_build(fd, static_cast<uint32_t>(NumParts), 1, 0), 0);
  sb_init();

  // The operator's edit of the configuration has a typo: the load is
  // refused and the configuration in force stays the one loaded above.
  std::string messages;
  ASSERT_NE(localfs::load(good + "[StripeGroup broken\n", &messages), 0);
  EXPECT_EQ(FsBlockSize, bs) << messages;
  EXPECT_EQ(meta_sg_index, 0);
  EXPECT_EQ(journal_sg_index, 0);
  EXPECT_EQ(NumParts, 1);

  // The superblock written in place lands where the ICB says it lies.
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  icSB->sb_NumDinodes = 4242;
  ASSERT_EQ(sb_put(nullptr), 0);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
  const uint64_t sb_byte = icb_layout(bs).sb;
  std::vector<uint8_t> at_sb = raw(dev, bs + sb_byte, SB_SIZE);
  EXPECT_EQ(sb_block_fault(at_sb.data()), nullptr)
      << "no superblock where the ICB places it (byte " << sb_byte << " of the group)";
  Pio_thread_clear();
}

// While a load of the unchanged configuration is in progress (its message
// callback runs between the parse and the apply), another thread of the
// server writes the superblock in place.
std::atomic<int> g_window_put{1};
std::atomic<int> g_window_block_size{0};
std::atomic<int> g_window_meta{0};
std::atomic<bool> g_window_done{false};

void in_the_window(int, const char*) {
  if (g_window_done.exchange(true)) return;
  std::thread server([] {
    Pio_thread_setup();
    g_window_block_size = FsBlockSize;
    g_window_meta = meta_sg_index;
    sb_rwlock(nullptr, SB_LOCK_WRITE);
    g_window_put = sb_put(nullptr);
    sb_rwunlock(nullptr, SB_LOCK_WRITE);
    Pio_thread_clear();
  });
  server.join();
}

TEST_F(ConfigReloadTest, LoadingTheSameConfigurationLeavesTheRunningValuesInForce) {
  const int bs = 16384;
  const uint64_t sectors = 262144;
  std::string dev = localfs::device_file("reload_window.img", sectors * 512 + bs);
  const std::string text = localfs::one_disk_config(bs, 512, sectors, dev, 4);
  ASSERT_EQ(localfs::load(text), 0);
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  Pio_thread_setup();
  ASSERT_EQ(binode_set_geometry(512), 0);
  ASSERT_EQ(icb_build(pio_table_fd(meta_sg_index), static_cast<uint32_t>(NumParts), 1, 0), 0);
  sb_init();

  std::string path = xrfs_test::base_dir() + "/reload_window.cfg";
  std::ofstream(path, std::ios::trunc) << text;
  int fd = open(path.c_str(), O_RDONLY);
  g_window_done = false;
  ASSERT_EQ(cfg_load_fd(CFG_MODE_SERVER, fd, nullptr, in_the_window), 0);
  close(fd);
  ASSERT_TRUE(g_window_done.load()) << "the load sent no message";
  EXPECT_EQ(g_window_block_size.load(), bs);
  EXPECT_EQ(g_window_meta.load(), 0);
  EXPECT_EQ(g_window_put.load(), 0) << "the superblock write failed during the load";
  Pio_thread_clear();
}

}  // namespace
