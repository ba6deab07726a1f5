// B-tree inserts and lookups against SQLite, same keys and records: a pb
// tree with 16-byte records on an in-memory host, and an in-memory SQLite
// table with an integer primary key and a 16-byte blob (all inserts in one
// transaction, prepared statements), at 4 KiB blocks against 4 KiB pages and
// at 64 KiB blocks against 64 KiB pages. Each round builds all four from
// empty with the same random keys, then looks every key up in another random
// order; rates in thousands of operations a second.
//
// The growth rows compare what going from 4 KiB to 64 KiB blocks costs each
// side: ours is the time per operation at 64 KiB over that at 4 KiB, the
// anchor the same quotient for SQLite's pages, both from the same round. A
// B-tree whose work at a block grows with the block's size where SQLite's
// does not shows there. Both sizes have the same goals: inserts at least
// 1.5 times SQLite's rate, lookups at least 1.05 times, and neither growing
// by more than 1.5 times what SQLite's grow.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/btree/mem_tree.h"
#include "bench/harness/bench_table.h"
#include "metadata/btree/xrbt.h"

namespace {

struct Rates {
  double inserts = 0, lookups = 0;  // k ops/s
};

void record_of(uint64_t key, uint8_t rec[16]) {
  for (int i = 0; i < 16; ++i) rec[i] = static_cast<uint8_t>(key >> (8 * (i % 8))) ^ uint8_t(i);
}

[[noreturn]] void fail(const char* what, int code) {
  std::fprintf(stderr, "%s failed: %d\n", what, code);
  std::exit(1);
}

Rates ours(uint32_t bsize, const std::vector<uint64_t>& keys, const std::vector<uint64_t>& probe) {
  xrbench::MemTree t(XRBT_KIND_PB, bsize, 16);
  uint8_t rec[16];
  int err = 0;
  double t0 = xrbench::now_seconds();
  for (uint64_t k : keys) {
    record_of(k, rec);
    if (xrbtree_insert(t.tree(), t.fh(), k, nullptr, 0, rec, 0, &err) != 0) fail("insert", err);
  }
  const double ins = xrbench::now_seconds() - t0;
  uint64_t sum = 0;
  t0 = xrbench::now_seconds();
  for (uint64_t k : probe) {
    uint64_t key = k;
    if (xrbt_lookup(t.tree(), t.fh(), &key, nullptr, 0, rec, 0, nullptr, &err) != 0)
      fail("lookup", err);
    sum += rec[0];
  }
  const double look = xrbench::now_seconds() - t0;
  uint8_t want[16];
  record_of(probe.back(), want);
  if (std::memcmp(rec, want, 16) != 0 || sum == 0) fail("record check", 0);
  return {keys.size() / ins / 1e3, probe.size() / look / 1e3};
}

Rates sqlite(uint32_t page_size, const std::vector<uint64_t>& keys,
             const std::vector<uint64_t>& probe) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("sqlite3_open", 0);
  const std::string pragma = "PRAGMA page_size=" + std::to_string(page_size);
  sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    fail("create", 0);
  sqlite3_stmt* ps = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &ps, nullptr) != SQLITE_OK ||
      sqlite3_step(ps) != SQLITE_ROW || sqlite3_column_int64(ps, 0) != page_size)
    fail("sqlite page size", page_size);
  sqlite3_finalize(ps);
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?1, ?2)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?1", -1, &sel, nullptr);
  uint8_t rec[16];
  double t0 = xrbench::now_seconds();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (uint64_t k : keys) {
    record_of(k, rec);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(k));
    sqlite3_bind_blob(ins, 2, rec, 16, SQLITE_STATIC);
    if (int rc = sqlite3_step(ins); rc != SQLITE_DONE) fail("sqlite insert", rc);
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double put = xrbench::now_seconds() - t0;
  uint64_t sum = 0;
  t0 = xrbench::now_seconds();
  for (uint64_t k : probe) {
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(k));
    if (int rc = sqlite3_step(sel); rc != SQLITE_ROW) fail("sqlite lookup", rc);
    std::memcpy(rec, sqlite3_column_blob(sel, 0), 16);
    sum += rec[0];
    sqlite3_reset(sel);
  }
  const double look = xrbench::now_seconds() - t0;
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_close(db);
  uint8_t want[16];
  record_of(probe.back(), want);
  if (std::memcmp(rec, want, 16) != 0 || sum == 0) fail("sqlite record check", 0);
  return {keys.size() / put / 1e3, probe.size() / look / 1e3};
}

constexpr uint32_t kSmall = 4096, kLarge = 65536;

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  const size_t n = args.smoke ? 1000 : 1000000;
  // Distinct random keys below 2^62 (SQLite's keys are signed).
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng() >> 2;
  std::vector<uint64_t> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) fail("distinct keys", 0);
  std::vector<uint64_t> probe = keys;
  std::shuffle(probe.begin(), probe.end(), rng);

  using xrbench::Goal;
  using xrbench::Row;
  Row ins4{"B-tree, 1M random inserts (16-byte records, 4 KiB blocks) vs SQLite in memory "
           "(4 KiB pages)",
           "k ops/s", Goal::AtLeast, 1.5, {}, {}};
  Row look4{"B-tree, 1M random lookups (4 KiB blocks) vs SQLite in memory (4 KiB pages)",
            "k ops/s", Goal::AtLeast, 1.05, {}, {}};
  Row ins64{"B-tree, 1M random inserts (16-byte records, 64 KiB blocks) vs SQLite in memory "
            "(64 KiB pages)",
            "k ops/s", Goal::AtLeast, 1.5, {}, {}};
  Row look64{"B-tree, 1M random lookups (64 KiB blocks) vs SQLite in memory (64 KiB pages)",
             "k ops/s", Goal::AtLeast, 1.05, {}, {}};
  Row ins_growth{"B-tree inserts, time per insert at 64 KiB blocks over 4 KiB vs SQLite's at "
                 "64 KiB pages over 4 KiB",
                 "x", Goal::AtMost, 1.5, {}, {}};
  Row look_growth{"B-tree lookups, time per lookup at 64 KiB blocks over 4 KiB vs SQLite's at "
                  "64 KiB pages over 4 KiB",
                  "x", Goal::AtMost, 1.5, {}, {}};
  auto add = [](Row& row, double ours, double anchor) {
    row.ours.push_back(ours);
    row.anchor.push_back(anchor);
  };
  for (int i = 0; i < args.reps; ++i) {
    Rates o4, a4, o64, a64;
    // Alternate which side goes first, so that neither always runs on a
    // machine the other has just warmed or loaded.
    if (i % 2 == 0) {
      o4 = ours(kSmall, keys, probe);
      a4 = sqlite(kSmall, keys, probe);
      o64 = ours(kLarge, keys, probe);
      a64 = sqlite(kLarge, keys, probe);
    } else {
      a64 = sqlite(kLarge, keys, probe);
      o64 = ours(kLarge, keys, probe);
      a4 = sqlite(kSmall, keys, probe);
      o4 = ours(kSmall, keys, probe);
    }
    add(ins4, o4.inserts, a4.inserts);
    add(look4, o4.lookups, a4.lookups);
    add(ins64, o64.inserts, a64.inserts);
    add(look64, o64.lookups, a64.lookups);
    // Time per operation grows by rate at 4 KiB over rate at 64 KiB.
    add(ins_growth, o4.inserts / o64.inserts, a4.inserts / a64.inserts);
    add(look_growth, o4.lookups / o64.lookups, a4.lookups / a64.lookups);
  }
  xrbench::print_row(ins4);
  xrbench::print_row(look4);
  xrbench::print_row(ins64);
  xrbench::print_row(look64);
  xrbench::print_row(ins_growth);
  xrbench::print_row(look_growth);
  return 0;
}
