// B-tree inserts and lookups against SQLite, same keys and records: a pb
// tree of 4 KiB blocks with 16-byte records on an in-memory host, and an
// in-memory SQLite table with an integer primary key and a 16-byte blob
// (4 KiB pages, all inserts in one transaction, prepared statements). Each
// round builds both from empty with the same random keys, then looks every
// key up in another random order; rates in thousands of operations a second.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "bench/btree/mem_tree.h"
#include "bench/harness/bench_table.h"
#include "metadata/btree/xrbt.h"

namespace {

using Rates = std::pair<double, double>;  // inserts, lookups (k ops/s)

void record_of(uint64_t key, uint8_t rec[16]) {
  for (int i = 0; i < 16; ++i) rec[i] = static_cast<uint8_t>(key >> (8 * (i % 8))) ^ uint8_t(i);
}

[[noreturn]] void fail(const char* what, int code) {
  std::fprintf(stderr, "%s failed: %d\n", what, code);
  std::exit(1);
}

Rates ours(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& probe) {
  xrbench::MemTree t(XRBT_KIND_PB, 4096, 16);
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

Rates sqlite(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& probe) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("sqlite3_open", 0);
  sqlite3_exec(db, "PRAGMA page_size=4096", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    fail("create", 0);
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

  xrbench::Row ins{"B-tree, 1M random inserts (16-byte records, 4 KiB blocks) vs SQLite in memory",
                   "k ops/s", xrbench::Goal::AtLeast, 1.0, {}, {}};
  xrbench::Row look{"B-tree, 1M random lookups vs SQLite in memory", "k ops/s",
                    xrbench::Goal::AtLeast, 1.0, {}, {}};
  for (int i = 0; i < args.reps; ++i) {
    Rates o, a;
    if (i % 2 == 0) {
      o = ours(keys, probe);
      a = sqlite(keys, probe);
    } else {
      a = sqlite(keys, probe);
      o = ours(keys, probe);
    }
    ins.ours.push_back(o.first);
    ins.anchor.push_back(a.first);
    look.ours.push_back(o.second);
    look.anchor.push_back(a.second);
  }
  xrbench::print_row(ins);
  xrbench::print_row(look);
  return 0;
}
