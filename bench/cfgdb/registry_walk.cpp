// A walk by index (0, 1, 2, ... until ERROR_NO_MORE_ITEMS) of a key with
// 1,000 and 10,000 subkeys, and of one with as many values, against finding
// each of the same entries by its name, in the same run: a walk step costs
// within 3x of a look-up by name, and the walk's time grows at most 12 times
// for 10 times the entries (a walk that sorted the key on every call grew
// with their square).
#include "bench/cfgdb/registry_walk.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/cfgdb/bench_root.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace cfgdb_bench {
namespace {

[[noreturn]] void fail(const char* what, const std::string& name, LONG rc) {
  fprintf(stderr, "%s %s: error %ld\n", what, name.c_str(), static_cast<long>(rc));
  exit(1);
}

// File-system-like names in mixed case, created out of their order.
std::vector<std::string> names_of(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i)
    names.push_back((i % 2 ? "fs" : "FS") + std::to_string(i * 7919 % count));
  return names;
}

HKEY make_key(const std::string& path, const std::vector<std::string>& names, bool values) {
  HKEY key = nullptr;
  winsim::RegTransaction txn;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) fail("create", path, rc);
  for (const std::string& name : names) {
    if (values) {
      const DWORD v = 1;
      rc = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                          sizeof v);
    } else {
      HKEY sub = nullptr;
      rc =
          RegCreateKeyExA(key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
      RegCloseKey(sub);
    }
    if (rc != ERROR_SUCCESS) fail("add", name, rc);
  }
  if ((rc = txn.commit()) != ERROR_SUCCESS) fail("commit", path, rc);
  return key;
}

// Milliseconds to walk the key's subkeys or values by index.
double walk_ms(HKEY key, bool values, size_t expected) {
  const double t0 = xrbench::now_seconds();
  size_t seen = 0;
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD len = sizeof name;
    DWORD v = 0, size = sizeof v;
    LONG rc = values ? RegEnumValueA(key, i, name, &len, nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(&v), &size)
                     : RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) fail("walk", std::to_string(i), rc);
    ++seen;
  }
  if (seen != expected) fail("walk", "count", static_cast<LONG>(seen));
  return (xrbench::now_seconds() - t0) * 1e3;
}

// Milliseconds to open (subkeys) or read (values) each entry by its name.
double by_name_ms(HKEY key, bool values, const std::vector<std::string>& names) {
  const double t0 = xrbench::now_seconds();
  for (const std::string& name : names) {
    LONG rc;
    if (values) {
      DWORD v = 0, size = sizeof v;
      rc =
          RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    } else {
      HKEY sub = nullptr;
      rc = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub);
      RegCloseKey(sub);
    }
    if (rc != ERROR_SUCCESS) fail("by name", name, rc);
  }
  return (xrbench::now_seconds() - t0) * 1e3;
}

}  // namespace

bool registry_walk_rows(const xrbench::Args& args, const std::string& scratch) {
  private_root(scratch);
  const std::vector<int> sizes =
      args.smoke ? std::vector<int>{10, 100} : std::vector<int>{1000, 10000};
  bool holds = true;
  std::vector<xrbench::Row> growth;
  for (bool values : {false, true}) {
    const char* what = values ? "values" : "subkeys";
    std::vector<double> previous;
    for (int count : sizes) {
      const std::vector<std::string> names = names_of(count);
      const std::string path = std::string("Software\\Bench\\") + what + std::to_string(count);
      HKEY key = make_key(path, names, values);
      xrbench::Row row{std::string("registry walk by index of ") + std::to_string(count) + " " +
                           what + " vs " + (values ? "reading" : "opening") + " each by name",
                       "ms",
                       xrbench::Goal::AtMost,
                       3.0,
                       {},
                       {}};
      xrbench::interleave(
          &row, args.reps, [&] { return walk_ms(key, values, names.size()); },
          [&] { return by_name_ms(key, values, names); });
      holds = xrbench::print_row(row) && holds;
      if (!previous.empty())
        growth.push_back({std::string("registry walk by index at ") + std::to_string(count) + " " +
                              what + " vs " + std::to_string(count / 10) + " (10x, linear)",
                          "ms", xrbench::Goal::AtMost, 12.0, row.ours, previous});
      previous = row.ours;
      RegCloseKey(key);
    }
  }
  for (const xrbench::Row& g : growth) holds = xrbench::print_row(g) && holds;
  return holds;
}

}  // namespace cfgdb_bench
