// Lives in processes of their own where a start could write again what a
// completed file already holds, or take a collected file's transactions for
// lost: completed files collected by a backup between lives and while a
// start reads the folder, a side file that is gone, cut, damaged, old or
// another's, a completion killed after its rename, a new life of the
// metadata journal after a dead start, and a second process starting while
// the first is frozen. Each world is judged by the independent reader
// (rj_lives.h) with every collected file put back: each acknowledged
// transaction at least once, a transaction twice only under a line naming
// its LSN, and no line of loss naming one a completed file holds.
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "disks/crc.h"
#include "tests/metadata/restorejournal/rj_lives_fixture.h"

namespace {

namespace fs = std::filesystem;
using rjl::Args;
using rjl::RjLives;

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  fclose(f);
}

// Completed files whose transactions the metadata journal still holds: a
// roll after every commit, a tail that never moves, and a life that ends
// with its threads running.
const Args kRolledAndHeld = {"--seed", "2", "--commits", "12", "--roll", "100", "--tail", "0", "--end", "exit"};
const Args kClean = {"--seed", "1", "--commits", "3", "--roll", "50", "--tail", "60", "--end", "stop"};
const Args kNext = {"--seed", "9", "--commits", "2", "--roll", "0", "--end", "stop"};

// The side file not to be trusted, after the backup collected the completed
// files: the start cannot prove the replayed transactions absent from the
// collected files, writes them and says so; with the side file as it was,
// it proves them present and writes nothing twice.
TEST_F(RjLives, ASideFileThatCannotBeTrustedIsSaidAndNothingIsLost) {
  // Another file system of the same name.
  const std::string other = world("other");
  life(other, kClean);
  life(other, {"--seed", "7", "--commits", "20", "--roll", "100", "--tail", "0", "--end", "stop"});
  const std::vector<uint8_t> foreign = rjw::read_all(side_file(other));
  enum { AS_IT_WAS, MISSING, CUT, DAMAGED, EARLIER, FOREIGN, OLD_VERSION };
  const struct {
    const char* what;
    int how;
    size_t cut;
  } cases[] = {
      {"as it was (the control)", AS_IT_WAS, 0},
      {"missing", MISSING, 0},
      {"cut to 0 bytes", CUT, 0},
      {"cut to 1 byte", CUT, 1},
      {"cut to 2047 bytes", CUT, 2047},
      {"cut to 4095 bytes", CUT, 4095},
      {"damaged in both slots", DAMAGED, 0},
      {"put back from before the last life", EARLIER, 0},
      {"copied from another file system of the same name", FOREIGN, 0},
      {"written by the earlier version (2) that recorded every sync", OLD_VERSION, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w = world("w");
    life(w, kClean);
    const std::vector<uint8_t> earlier = rjw::read_all(side_file(w));
    life(w, kRolledAndHeld);
    ASSERT_GT(collect(w), 0);
    std::vector<uint8_t> now = rjw::read_all(side_file(w));
    ASSERT_GE(now.size(), 4096u);
    switch (c.how) {
      case MISSING:
        fs::remove(side_file(w));
        break;
      case CUT:
        now.resize(c.cut);
        write_bytes(side_file(w), now);
        break;
      case DAMAGED:
        now[100] ^= 0xFF;
        now[now.size() / 2 + 100] ^= 0xFF;
        write_bytes(side_file(w), now);
        break;
      case EARLIER:
        write_bytes(side_file(w), earlier);
        break;
      case FOREIGN:
        write_bytes(side_file(w), foreign);
        break;
      case OLD_VERSION:  // the version, a big-endian u32 after the magic of each slot
        now[7] = 2;
        if (now.size() > 4096 + 7) now[4096 + 7] = 2;
        write_bytes(side_file(w), now);
        break;
    }
    life(w, kNext);
    put_back(w);
    EXPECT_EQ(rjl::check_world(w, false), "");
    if (c.how == OLD_VERSION) {
      const std::vector<uint8_t> logb = rjw::read_all(rjw::log_path(w));
      EXPECT_NE(std::string(logb.begin(), logb.end()).find("written by an earlier version"), std::string::npos)
          << "the start did not say why it does not trust the state file";
    }
  }
}

// A completion killed after its rename and before anything after it, the
// completed files then collected: the next start says no transaction of
// them lost and writes none again unsaid. Then dead starts in a row, each
// killed right after a completion's rename and followed by a collection.
TEST_F(RjLives, ACompletionKilledAfterItsRenameIsNeitherLostNorWrittenAgain) {
  for (const char* nth : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("killed after rename ") + nth);
    const std::string w = world("renamed");
    life(w, kClean);
    life(w, {"--seed", "2", "--commits", "10", "--roll", "100", "--tail", "0", "--kill-at", ".completed",
             "--kill-nth", nth});
    ASSERT_GT(collect(w), 0);
    life(w, kNext);
    put_back(w);
    EXPECT_EQ(rjl::check_world(w, false), "");
  }
  const std::string w = world("dead");
  life(w, kClean);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20; ++i) {
    life(w, {"--seed", num(rng()), "--commits", num(2 + rng() % 5), "--roll", "60", "--tail", num(rng() % 60),
             "--kill-at", ".completed", "--kill-nth", num(1 + rng() % 3)});
    collect(w);
  }
  life(w, kNext);
  put_back(w);
  EXPECT_EQ(rjl::check_world(w, false), "");
}

// A completion records its intent before its rename. A file whose
// completion was killed there, and that a later start then removed as
// consumed (a replay holds what it held), never became a completed file:
// its record must not stand for a collected one, or the start skips the
// replay's copy of its transactions as present. The world: completed files
// of transactions the journal still holds, a start killed right after its
// recovery replayed them all, then the newest completed file gone with its
// record turned into that of a file consumed after its completion intent.
TEST_F(RjLives, ARecordOfACompletionThatNeverHappenedHidesNoReplay) {
  const std::string w = world("intent");
  life(w, {"--seed", "4", "--commits", "4", "--roll", "100", "--tail", "0", "--end", "exit"});
  life(w, {"--seed", "5", "--commits", "1", "--kill-at", "recovered"});
  long seq = -1;
  std::string newest;
  for (const auto& e : fs::directory_iterator(rjw::rj_dir(w))) {
    bool done = false;
    const long n = rjl::number_of(e.path().filename().string(), &done);
    if (done && n > seq && e.file_size() > 1344) {
      seq = n;
      newest = e.path().string();
    }
  }
  ASSERT_GE(seq, 0);
  std::vector<rjl::Item> items;
  bool clean = false;
  ASSERT_TRUE(rjl::read_items(rjw::read_all(newest), &items, &clean));
  uint64_t max_lsn = 0;
  uint32_t ops = 0;
  for (const rjl::Item& it : items) max_lsn = std::max(max_lsn, it.lsn);
  for (const rjl::Item& it : items) {
    rjw::Op o;
    ops += it.lsn == max_lsn && rjl::decode_op(it, &o);
  }
  fs::remove(newest);
  // The side file's newest slot (4096 bytes: header of 64, entries of 32,
  // CRC-32 last): the entry's flags completed and consumed, its LSN and
  // operations those the file held.
  std::vector<uint8_t> b = rjw::read_all(side_file(w));
  ASSERT_EQ(b.size(), 8192u);
  uint8_t* slot = &b[rjw::rbe64(&b[8]) >= rjw::rbe64(&b[4096 + 8]) ? 0 : 4096];
  auto put = [](uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
  };
  bool found = false;
  for (uint32_t i = 0; i < rjw::rbe32(slot + 44); ++i) {
    uint8_t* e = slot + 64 + 32 * i;
    if (rjw::rbe32(e) != 1 || rjw::rbe64(e + 8) != uint64_t(seq)) continue;
    put(e + 4, 3, 4);
    put(e + 16, max_lsn, 8);
    put(e + 24, ops, 4);
    found = true;
  }
  ASSERT_TRUE(found);
  put(slot + 4092, crc32_compute(slot, 4092), 4);
  write_bytes(side_file(w), b);
  EXPECT_EQ(finish(w), "");
}

// A backup collecting the completed files while a start reads the folder:
// between its listing and the comparison. What the start finds gone was
// collected, not lost.
TEST_F(RjLives, ACollectionWhileAStartReadsTheFolderWritesNothingTwiceUnsaid) {
  const std::string w = world("racing");
  life(w, kClean);
  life(w, kRolledAndHeld);
  int collected = -1;
  Args a = kNext;
  a.insert(a.end(), {"--pause-at", "listed"});
  life(w, a, 0, [&](pid_t pid, const std::string& line) {
    if (line.rfind("paused", 0) != 0) return;
    int status = 0;
    waitpid(pid, &status, WUNTRACED);  // stopped for good before the files go
    collected = collect(w);
    kill(pid, SIGCONT);
  });
  EXPECT_GT(collected, 0) << "the start never paused between its listing and its comparison";
  put_back(w);
  EXPECT_EQ(rjl::check_world(w, false), "");
}

// The metadata journal zeroed (its LSNs count from 0x100 again) after a
// start that died between its recovery and its take-over: what that
// recovery replayed is judged with the completed files of the life it came
// from, and the lives after it do not take the old LSNs for theirs.
TEST_F(RjLives, ANewJournalLifeAfterADeadStartTakesNothingTwice) {
  const struct {
    const char* what;
    const char* kill_at;
  } cases[] = {
      {"killed after its recovery", "recovered"},
      {"killed at its first rename", "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w = world("zeroed");
    life(w, kClean);
    life(w, kRolledAndHeld);
    life(w, {"--seed", "3", "--commits", "1", "--kill-at", c.kill_at});
    life(w, {"--seed", "4", "--commits", "5", "--roll", "50", "--tail", "0", "--zero-journal", "0x100",
             "--end", "exit"});
    for (int i = 0; i < 3; ++i)
      life(w, {"--seed", num(10 + uint64_t(i)), "--commits", "5", "--roll", "50", "--tail", "0", "--end", "exit"});
    EXPECT_EQ(finish(w), "");
  }
}

// The first process of the file system frozen (SIGSTOP) with transactions
// synced in its open numbered file that the metadata journal still holds; a
// second process recovers the same journal and starts, then the first is
// killed and a start after it completes the first one's file.
TEST_F(RjLives, AFrozenPrimarysFileIsNotCopiedTwiceUnsaid) {
  const std::string w = world("frozen");
  life(w, kClean);
  std::mutex m;
  std::condition_variable cv;
  pid_t primary = 0;
  bool ended = false;
  rjl::LifeRun held;
  std::thread first([&] {
    held = rjl::run_life(
        w, {"--seed", "2", "--commits", "39", "--roll", "0", "--tail", "0", "--wait-ms", "5", "--end", "hold"}, 0,
        [&](pid_t pid, const std::string& line) {
          if (line != "holding") return;
          kill(pid, SIGSTOP);
          int status = 0;
          waitpid(pid, &status, WUNTRACED);
          std::lock_guard<std::mutex> g(m);
          primary = pid;
          cv.notify_all();
        });
    std::lock_guard<std::mutex> g(m);
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return primary != 0 || ended; });
  }
  if (!primary) {
    first.join();
    FAIL() << "the first process never held its file";
  }
  life(w, {"--seed", "3", "--commits", "2", "--roll", "0", "--tail", "0", "--end", "exit"});
  kill(primary, SIGKILL);
  first.join();
  EXPECT_TRUE(held.ok) << held.said;
  EXPECT_EQ(finish(w), "");
}

}  // namespace
