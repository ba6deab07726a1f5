// The metadata journal of a running file system on a local device while the
// configuration in force is loaded again (run under ThreadSanitizer: the
// load must not write what the journal's threads read).
#include <atomic>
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

}  // namespace
