// A metadata journal that counts its LSNs from the same start again (zeroed)
// and commits the same kind of changes at the same LSNs as an earlier life
// whose completed file is still in the folder: when the state file does not
// know that file (gone, cut, or too many files since), the earlier life's
// operations must not be taken for the new life's. Judged by the inode records of each committed transaction
// (each image carries its transaction's number), not by the LSNs.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include "tests/metadata/restorejournal/rj_lives_fixture.h"

namespace {

using rjl::RjLives;
using rjl::missing_transactions;

TEST_F(RjLives, ANewJournalLifeAtTheSameLsnsKeepsItsTransactions) {
  enum side_t { GONE, CUT, FULL };
  const struct {
    const char* what;
    side_t side;
  } cases[] = {
      {"state file gone", GONE},
      {"state file cut", CUT},
      // The state file is whole but forgot the first life's file: more files
      // were completed since than it has entries for.
      {"state file whole, many files completed since", FULL},
  };
  // The same changes at the same LSNs: a life whose transactions only the
  // metadata journal holds (the flusher never syncs, the tail never moves).
  const rjl::Args kJournalOnly = {"--seed", "7",      "--commits", "12",     "--tail",  "0",
                                  "--roll", "0",      "--wait-ms", "600000", "--end",   "exit"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w = world("w" + std::to_string(int(c.side)));
    // First life: its transactions reach a completed file through a start.
    life(w, kJournalOnly);
    life(w, {"--seed", "99", "--commits", "1", "--roll", "0", "--end", "stop"});
    if (c.side == FULL)
      life(w, {"--seed", "5", "--commits", "140", "--roll", "100", "--tail", "100", "--end", "stop"});
    // The journal is zeroed and counts from where the first life began;
    // the same changes come at the same LSNs, and the process dies.
    rjl::Args again = kJournalOnly;
    again.insert(again.end(), {"--zero-journal", "0x5fffffff0"});
    life(w, again);
    if (c.side == CUT) cut(side_file(w), 100);
    if (c.side == GONE) std::filesystem::remove(side_file(w));
    rjl::LifeRun r = rjl::run_life(w, {"--seed", "99", "--commits", "1", "--roll", "0", "--end", "stop"});
    ASSERT_TRUE(r.ok) << r.said;
    const std::vector<uint64_t> missing = missing_transactions(w);
    std::string ids;
    for (uint64_t id : missing) ids += " " + std::to_string(id);
    EXPECT_TRUE(missing.empty()) << "committed transactions in no completed file:" << ids;
    // What may be in the first life's file as well is written under a line.
    EXPECT_EQ(rjl::check_world(w, false), "");
  }
}

// Transactions committed by several threads reach the restore journal in
// the order of their commits, which is not always that of their LSNs: a
// roll can complete a file holding a later LSN while a transaction of an
// earlier LSN, committed just after, waits in the next file, never synced
// when the process dies. Modelled here by a completed file that holds the
// later LSN of two its roll completed, the earlier one's items only in the
// metadata journal (its tail never moved).
TEST_F(RjLives, AnEarlierLsnCommittedAfterARollIsNotTakenForCollected) {
  const std::string w = world("order");
  life(w, {"--seed", "1", "--commits", "3", "--tail", "0", "--roll", "0", "--end", "roll"});
  std::string path;
  for (const auto& e : std::filesystem::directory_iterator(rjw::rj_dir(w))) {
    bool completed = false;
    if (rjl::number_of(e.path().filename().string(), &completed) == 2 && completed) path = e.path().string();
  }
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> b = rjw::read_all(path);
  std::vector<rjl::Item> items;
  bool clean = false;
  ASSERT_TRUE(rjl::read_items(b, &items, &clean));
  ASSERT_TRUE(clean);
  uint64_t low = UINT64_MAX, high = 0;
  for (const rjl::Item& it : items) low = std::min(low, it.lsn), high = std::max(high, it.lsn);
  ASSERT_LT(low, high) << "the life wrote its transactions at one LSN";
  // The completed file as the roll left it: the earlier LSN's items are not in it.
  std::vector<uint8_t> kept(b.begin(), b.begin() + 1344);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].lsn == low) continue;
    const size_t end = i + 1 < items.size() ? items[i + 1].off : b.size();
    kept.insert(kept.end(), b.begin() + long(items[i].off), b.begin() + long(end));
  }
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(kept.data(), 1, kept.size(), f), kept.size());
  fclose(f);
  rjl::LifeRun r = rjl::run_life(w, {"--seed", "99", "--commits", "1", "--roll", "0", "--end", "stop"});
  ASSERT_TRUE(r.ok) << r.said;
  const std::vector<uint64_t> missing = missing_transactions(w);
  std::string ids;
  for (uint64_t id : missing) ids += " " + std::to_string(id);
  EXPECT_TRUE(missing.empty()) << "committed transactions in no completed file:" << ids;
}

}  // namespace
