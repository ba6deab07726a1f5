// Completed files whose LSNs are not in the order of their numbers, as
// several committers leave them around a roll: a later file holds an LSN
// below one an earlier file holds. A start that reads the completed files
// back from the newest must not stop at such a file and miss what an
// earlier one holds: what it misses it writes again, unsaid. (The files
// are judged by hand: the world's reader takes such an order for a fault.)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/metadata/restorejournal/rj_lives_fixture.h"

namespace {

using rjl::RjLives;

std::map<long, std::string> completed_files(const std::string& w) {
  std::map<long, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(rjw::rj_dir(w))) {
    bool completed = false;
    const long n = rjl::number_of(e.path().filename().string(), &completed);
    if (n >= 0 && completed) out[n] = e.path().string();
  }
  return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  fclose(f);
}

TEST_F(RjLives, ACompletedFileHoldingAnEarlierLsnDoesNotHideTheFilesBeforeIt) {
  const std::string w = world("order-files");
  // A roll after every commit: one transaction a file; the journal keeps them all.
  life(w, {"--seed", "4", "--commits", "4", "--roll", "100", "--tail", "0", "--end", "roll"});
  // The completed files that hold items, in number order, and their LSNs.
  std::vector<std::string> files;
  std::vector<std::set<uint64_t>> lsns;
  for (const auto& [n, path] : completed_files(w)) {
    std::vector<rjl::Item> items;
    bool clean = false;
    ASSERT_TRUE(rjl::read_items(rjw::read_all(path), &items, &clean));
    if (items.empty()) continue;
    files.push_back(path);
    lsns.emplace_back();
    for (const rjl::Item& it : items) lsns.back().insert(it.lsn);
  }
  ASSERT_GE(files.size(), 3u);
  // A file all of whose LSNs are below those of the files after it, with
  // one file between it and the last.
  size_t a = files.size();
  uint64_t below = 0;
  for (size_t i = 0; i + 2 < files.size(); ++i) {
    below = std::max(below, *lsns[i].rbegin());
    uint64_t above = UINT64_MAX;
    for (size_t j = i + 1; j < files.size(); ++j) above = std::min(above, *lsns[j].begin());
    if (below < above) a = i;
  }
  ASSERT_LT(a, files.size()) << "the files' LSNs are not in the order of their numbers";
  const uint64_t y = *lsns[a + 1].begin();
  // The lowest transaction of that file reached the last file after its
  // roll (each file's highest LSN stays what its completion recorded).
  const uint64_t x = *lsns[a].begin();
  std::vector<uint8_t> first = rjw::read_all(files[a]), last = rjw::read_all(files.back());
  std::vector<rjl::Item> items;
  bool clean = false;
  ASSERT_TRUE(rjl::read_items(first, &items, &clean));
  std::vector<uint8_t> kept(first.begin(), first.begin() + 1344);
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t end = i + 1 < items.size() ? items[i + 1].off : first.size();
    std::vector<uint8_t>& to = items[i].lsn == x ? last : kept;
    to.insert(to.end(), first.begin() + long(items[i].off), first.begin() + long(end));
  }
  write_file(files[a], kept);
  write_file(files.back(), last);
  // The journal's tail then passed x only: the next recovery replays the
  // rest, which the files before the last hold.
  std::vector<uint8_t> tail;
  rjw::put64(&tail, y);
  write_file(rjw::tail_path(w), tail);

  rjl::LifeRun r = rjl::run_life(w, {"--seed", "99", "--commits", "1", "--roll", "0", "--end", "stop"});
  ASSERT_TRUE(r.ok) << r.said;
  EXPECT_TRUE(rjl::missing_transactions(w).empty());
  // Every transaction the start replayed is in a completed file it can read.
  EXPECT_TRUE(rjl::transactions_held(w, 1, 1).empty());
}

}  // namespace
