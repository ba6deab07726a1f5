// The metadata journal of a running file system on a local device while the
// configuration in force is loaded again (run under ThreadSanitizer: the
// load must not write what the journal's threads read).
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "journal_fs.h"

namespace {

class JournalRunningTest : public localfs::LocalFsTest {
 protected:
  void TearDown() override {
    journalfs::stop();
    LocalFsTest::TearDown();
  }
};

TEST_F(JournalRunningTest, TransactionsGoOnWhileTheConfigurationIsLoadedAgain) {
  journalfs::Layout l;
  l.block_size = 16384;
  l.sectors = 262144;
  l.journal_blocks = 64;
  const std::string text = journalfs::make("running_reload.img", l, nullptr);
  ASSERT_EQ(journalfs::start(), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Pio_thread_setup();
      for (int i = 0; i < 200 && !stop.load(); ++i) journalfs::set_count(t * 1000 + i, i % 8 == 0);
      Pio_thread_clear();
    });
  }
  for (int i = 0; i < 30; ++i) EXPECT_EQ(localfs::load(text), 0);
  stop.store(true);
  for (auto& th : threads) th.join();
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
}

// A file system made with forced stripe alignment, its journal running,
// while the server starts again and again in the same process: the
// configuration loaded, the groups opened, the ICB checked. Every metadata
// transfer meanwhile goes where the alignment on the disk places it: none
// to the plain data area, none lost.
TEST_F(JournalRunningTest, TransactionsOnAnAlignedFileSystemGoOnWhileItIsStartedAgain) {
  journalfs::Layout l;
  l.block_size = 16384;
  l.breadth = 4;  // stripes of 64 KiB: the aligned data area starts 48 KiB later
  l.aligned = true;
  std::string dev;
  const std::string text = journalfs::make("running_aligned.img", l, &dev);
  ASSERT_EQ(journalfs::start(), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Pio_thread_setup();
      for (int i = 0; i < 200 && !stop.load(); ++i) journalfs::set_count(t * 1000 + i, i % 8 == 0);
      Pio_thread_clear();
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(localfs::load(text), 0);
    char msg[PIO_MSG_SIZE];
    ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
    int bits = 0;
    ASSERT_EQ(icb_verify(static_cast<uint32_t>(NumParts), &bits), 0) << bits;
    ASSERT_EQ(force_stripe_alignment, 1);
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);

  // The superblock written in place is read back from where the ICB check
  // placed it.
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  icSB->sb_NumDinodes = 4242;
  EXPECT_EQ(sb_put(nullptr), 0);
  icSB->sb_NumDinodes = 0;
  EXPECT_EQ(sb_get(), 0);
  EXPECT_EQ(icSB->sb_NumDinodes, 4242u);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
  // Where a superblock written without the alignment would have landed (the
  // data area after the label area of one block), nothing was written.
  std::vector<uint8_t> plain(SB_SIZE, 0xFF);
  FILE* f = fopen(dev.c_str(), "rb");
  ASSERT_TRUE(f);
  ASSERT_EQ(fseek(f, static_cast<long>(l.block_size + icb_layout(l.block_size).sb), SEEK_SET), 0);
  ASSERT_EQ(fread(plain.data(), 1, plain.size(), f), plain.size());
  fclose(f);
  EXPECT_EQ(plain, std::vector<uint8_t>(SB_SIZE, 0));
}

}  // namespace
