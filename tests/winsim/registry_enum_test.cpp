// Enumeration by index as callers walk keys: index i is the i-th of the key's
// current entries (subkeys in the order of their upper-cased names, values in
// the order of first set), whatever changed between two calls: this thread's
// own changes, another connection's commits, a transaction's uncommitted
// changes and their rollback. A model of the key gives every expected answer.
// Also: nested walks of a tree, walks racing writers on other threads, and the
// SQL work of a whole walk, which grows with the entries, not their square.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fresh_host.h"
#include "winsim/hoststore.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

std::string upper_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

bool same_name(const std::string& a, const std::string& b) {
  return upper_ascii(a) == upper_ascii(b);
}

// What a key holds: subkeys in creation order, values in first-set order with
// their data. Names compare without regard to ASCII case and keep their first
// spelling.
struct KeyModel {
  std::vector<std::string> subkeys;
  std::vector<std::pair<std::string, std::string>> values;

  std::vector<std::string> ordered_subkeys() const {
    std::vector<std::string> v = subkeys;
    std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
      return upper_ascii(a) < upper_ascii(b);  // bytes compare unsigned
    });
    return v;
  }
  void add_subkey(const std::string& name) {
    for (const std::string& s : subkeys)
      if (same_name(s, name)) return;
    subkeys.push_back(name);
  }
  void delete_subkey(const std::string& name) {
    std::erase_if(subkeys, [&](const std::string& s) { return same_name(s, name); });
  }
  void set_value(const std::string& name, const std::string& data) {
    for (auto& [n, d] : values)
      if (same_name(n, name)) {
        d = data;
        return;
      }
    values.emplace_back(name, data);
  }
  void delete_value(const std::string& name) {
    std::erase_if(values, [&](const auto& v) { return same_name(v.first, name); });
  }
};

LONG set_sz(HKEY k, const std::string& name, const std::string& text) {
  return RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

LONG create_sub(HKEY k, const std::string& name) {
  HKEY sub = nullptr;
  LONG rc = RegCreateKeyExA(k, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
  if (sub) RegCloseKey(sub);
  return rc;
}

enum class Op { AddKey, DelKey, SetValue, DelValue, Walk, Begin, Commit, Rollback };

struct Step {
  Op op;
  std::string name;    // the subkey or value (data of a value: "<name>!")
  DWORD from = 0;      // Walk: the first index asked for
  DWORD to = 0;        // Walk: the last
  bool other = false;  // the change is made and committed on another thread
};

Step walk(DWORD from, DWORD to) { return {Op::Walk, "", from, to}; }
Step add_key(const char* n, bool other = false) { return {Op::AddKey, n, 0, 0, other}; }
Step del_key(const char* n, bool other = false) { return {Op::DelKey, n, 0, 0, other}; }
Step set_value(const char* n, bool other = false) { return {Op::SetValue, n, 0, 0, other}; }
Step del_value(const char* n, bool other = false) { return {Op::DelValue, n, 0, 0, other}; }
Step begin() { return {Op::Begin, ""}; }
Step commit() { return {Op::Commit, ""}; }
Step rollback() { return {Op::Rollback, ""}; }

struct Case {
  const char* what;
  std::vector<Step> steps;
};

// Mixed case, "_" and "[" (after the letters in Windows' order) and a name
// that is not ASCII (after everything ASCII). In order: Ab, alpha, A[x, a_b,
// Beta, delta, GAMMA, Zeta, "\xc3\xa9t\xc3\xa9".
const std::vector<std::string> kSubkeys = {
    "alpha", "Beta", "a_b", "A[x", "Ab", "GAMMA", "delta", "Zeta", "\xc3\xa9t\xc3\xa9"};
const std::vector<std::string> kValues = {"Zed", "alpha", "Mid", "b_"};

const std::vector<Case> kCases = {
    {"a plain walk", {walk(0, 11)}},
    {"an index asked again (a short buffer's retry) and an index skipped",
     {walk(0, 2), walk(2, 2), walk(3, 4), walk(6, 11)}},
    {"a walk started over", {walk(0, 5), walk(0, 11)}},
    {"a subkey before the walk's place deleted", {walk(0, 3), del_key("alpha"), walk(4, 11)}},
    {"a subkey before the walk's place added", {walk(0, 3), add_key("AAA"), walk(4, 11)}},
    {"the subkey just returned deleted, its index asked again",
     {walk(0, 3), del_key("A_B"), walk(3, 11)}},
    {"a subkey after the walk's place added, another deleted",
     {walk(0, 3), add_key("mu"), del_key("zeta"), walk(4, 11)}},
    {"every subkey deleted at index 0",
     {walk(0, 0), del_key("Ab"), walk(0, 0), del_key("alpha"), walk(0, 0), del_key("A[x"),
      walk(0, 1)}},
    {"a subkey added with another spelling of a present one",
     {walk(0, 2), add_key("BETA"), walk(3, 11)}},
    {"values: deleted, re-set (now the newest) and changed in place",
     {walk(0, 1), del_value("zed"), set_value("Zed"), set_value("MID"), walk(1, 5)}},
    {"another connection deletes and adds subkeys between calls",
     {walk(0, 3), del_key("Ab", true), walk(4, 5), add_key("A0", true), add_key("zz", true),
      walk(6, 11)}},
    {"another connection changes values between calls",
     {walk(0, 1), set_value("new", true), del_value("Zed", true), walk(2, 5)}},
    {"inside a transaction: its own changes between calls, then committed",
     {begin(), walk(0, 2), add_key("B0"), del_key("Ab"), set_value("inside"), walk(3, 11), commit(),
      walk(0, 11)}},
    {"a transaction rolled back under a walk that saw its changes",
     {begin(), add_key("Aaa"), del_key("Zeta"), set_value("gone"), walk(0, 5), rollback(),
      walk(6, 11)}},
    {"a walk begun before a transaction, continued in it and after its rollback",
     {walk(0, 2), begin(), add_key("A"), walk(3, 5), rollback(), walk(6, 11)}},
    {"a nested transaction rolled back, the outer one committed",
     {begin(), add_key("Ac"), walk(0, 1), begin(), add_key("Ad"), del_value("alpha"), walk(2, 4),
      rollback(), walk(5, 11), commit(), walk(0, 11)}},
};

class RegistryEnumTest : public xrfs_test::FreshHostTest {
 protected:
  void TearDown() override {
    for (HKEY k : open_) RegCloseKey(k);
    FreshHostTest::TearDown();
  }
  HKEY create(HKEY parent, const std::string& path) {
    HKEY k = nullptr;
    EXPECT_EQ(
        RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_SUCCESS)
        << path;
    if (k) open_.push_back(k);
    return k;
  }
  std::vector<HKEY> open_;
};

// Checks index i of both lists against the model.
void expect_entry(HKEY k, const KeyModel& m, DWORD i, const std::string& where) {
  const std::vector<std::string> keys = m.ordered_subkeys();
  char name[256];
  DWORD len = sizeof name;
  LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
  if (i < keys.size()) {
    EXPECT_EQ(rc, ERROR_SUCCESS) << where << " subkey " << i;
    if (rc == ERROR_SUCCESS) {
      EXPECT_EQ(std::string(name, len), keys[i]) << where << " subkey " << i;
    }
  } else {
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS) << where << " subkey " << i;
  }
  char data[64];
  DWORD data_len = sizeof data;
  DWORD type = 0;
  len = sizeof name;
  rc = RegEnumValueA(k, i, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_len);
  if (i < m.values.size()) {
    EXPECT_EQ(rc, ERROR_SUCCESS) << where << " value " << i;
    if (rc != ERROR_SUCCESS) return;
    EXPECT_EQ(std::string(name, len), m.values[i].first) << where << " value " << i;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(data, m.values[i].second.c_str()) << where << " value " << i;
  } else {
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS) << where << " value " << i;
  }
}

TEST_F(RegistryEnumTest, EveryIndexIsThePlaceAmongTheCurrentEntries) {
  int serial = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = "Software\\Walk" + std::to_string(++serial);
    HKEY k = create(HKEY_LOCAL_MACHINE, path);
    KeyModel m;
    for (const std::string& s : kSubkeys) {
      ASSERT_EQ(create_sub(k, s), ERROR_SUCCESS);
      m.add_subkey(s);
    }
    for (const std::string& v : kValues) {
      ASSERT_EQ(set_sz(k, v, v + "!"), ERROR_SUCCESS);
      m.set_value(v, v + "!");
    }
    std::vector<std::unique_ptr<winsim::RegTransaction>> txns;
    std::vector<KeyModel> saved;  // the model as each open transaction began
    for (size_t n = 0; n < c.steps.size(); ++n) {
      const Step& s = c.steps[n];
      const std::string where = "step " + std::to_string(n);
      auto change = [&](auto&& call) {
        LONG rc = -1;
        if (s.other) {
          std::thread t([&] { rc = call(); });
          t.join();
        } else {
          rc = call();
        }
        ASSERT_EQ(rc, ERROR_SUCCESS) << where;
      };
      switch (s.op) {
        case Op::AddKey:
          change([&] { return create_sub(k, s.name); });
          m.add_subkey(s.name);
          break;
        case Op::DelKey:
          change([&] { return RegDeleteKeyA(k, s.name.c_str()); });
          m.delete_subkey(s.name);
          break;
        case Op::SetValue:
          change([&] { return set_sz(k, s.name, s.name + "!"); });
          m.set_value(s.name, s.name + "!");
          break;
        case Op::DelValue:
          change([&] { return RegDeleteValueA(k, s.name.c_str()); });
          m.delete_value(s.name);
          break;
        case Op::Walk:
          for (DWORD i = s.from; i <= s.to; ++i) expect_entry(k, m, i, where);
          break;
        case Op::Begin:
          txns.push_back(std::make_unique<winsim::RegTransaction>());
          saved.push_back(m);
          break;
        case Op::Commit:
          ASSERT_EQ(txns.back()->commit(), ERROR_SUCCESS) << where;
          txns.pop_back();
          saved.pop_back();
          break;
        case Op::Rollback:
          txns.pop_back();
          m = saved.back();
          saved.pop_back();
          break;
      }
    }
    ASSERT_TRUE(txns.empty()) << "a case leaves a transaction open";
  }
}

// A recursive walk of a tree (as the registry tool's export does) keeps one
// walk per level and list in progress; and walks of many keys taken in turn
// outnumber what a thread keeps of them. Both give every entry once, in order.
TEST_F(RegistryEnumTest, NestedAndInterleavedWalksGiveEveryEntryInOrder) {
  HKEY root = create(HKEY_LOCAL_MACHINE, "Software\\Tree");
  std::vector<std::string> expected;
  {
    winsim::RegTransaction txn;
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 4; ++b)
        for (int c = 0; c < 3; ++c) {
          std::string path =
              "N" + std::to_string(a) + "\\m" + std::to_string(b) + "\\L" + std::to_string(c);
          HKEY k = create(root, path);
          for (int v = 0; v < 3; ++v) ASSERT_EQ(set_sz(k, "v" + std::to_string(v), "x"), 0);
          expected.push_back(path);
        }
    ASSERT_EQ(txn.commit(), ERROR_SUCCESS);
  }
  std::vector<std::string> seen;
  std::function<void(HKEY, const std::string&)> dump = [&](HKEY k, const std::string& path) {
    char name[256];
    DWORD values = 0;
    for (DWORD i = 0;; ++i) {
      DWORD len = sizeof name;
      LONG rc = RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(rc, ERROR_SUCCESS);
      EXPECT_EQ(std::string(name, len), "v" + std::to_string(values++));
    }
    if (values) seen.push_back(path);
    for (DWORD i = 0;; ++i) {
      DWORD len = sizeof name;
      LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(rc, ERROR_SUCCESS);
      HKEY sub = nullptr;
      ASSERT_EQ(RegOpenKeyExA(k, name, 0, KEY_READ, &sub), ERROR_SUCCESS);
      dump(sub, path.empty() ? name : path + "\\" + name);
      RegCloseKey(sub);
    }
  };
  dump(root, "");
  EXPECT_EQ(seen, expected);

  // Twenty keys of five subkeys each, walked one index at a time in turn.
  std::vector<HKEY> keys;
  for (int a = 0; a < 20; ++a) {
    keys.push_back(create(root, "Many\\k" + std::to_string(a)));
    for (int b = 0; b < 5; ++b) ASSERT_EQ(create_sub(keys.back(), "s" + std::to_string(b)), 0);
  }
  for (DWORD i = 0; i <= 5; ++i)
    for (HKEY k : keys) {
      char name[16];
      DWORD len = sizeof name;
      LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (i < 5) {
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(std::string(name, len), "s" + std::to_string(i));
      } else {
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      }
    }
}

// Readers walk a key over and over while writers on other threads add and
// delete its subkeys and values: every answer is an entry the key has had or
// the end, with its whole name, and a walk with no writer running meanwhile
// gives exactly the key's entries.
TEST_F(RegistryEnumTest, WalksRacingWritersGiveOnlyRealEntries) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Race");
  std::set<std::string> names;
  for (int i = 0; i < 30; ++i) {
    std::string n = (i % 2 ? "key" : "KEY") + std::to_string(i);
    names.insert(n);
    ASSERT_EQ(create_sub(k, n), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(k, n, n), ERROR_SUCCESS);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int round = 0; round < 40; ++round)
      for (int i = 0; i < 30; i += 3) {
        std::string n = (i % 2 ? "key" : "KEY") + std::to_string(i);
        if (round % 2) {
          bad += create_sub(k, n) != ERROR_SUCCESS;
          bad += set_sz(k, n, n) != ERROR_SUCCESS;
        } else {
          bad += RegDeleteKeyA(k, n.c_str()) != ERROR_SUCCESS;
          bad += RegDeleteValueA(k, n.c_str()) != ERROR_SUCCESS;
        }
      }
    stop = true;
  });
  auto reader = [&] {
    while (!stop) {
      for (DWORD i = 0;; ++i) {
        char name[64], data[64];
        DWORD len = sizeof name;
        LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || len != std::strlen(name) || !names.count(name)) ++bad;
        len = sizeof name;
        DWORD data_len = sizeof data;
        rc = RegEnumValueA(k, i, name, &len, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                           &data_len);
        if (rc == ERROR_NO_MORE_ITEMS) continue;
        if (rc != ERROR_SUCCESS || !names.count(name) || std::strcmp(name, data) != 0) ++bad;
      }
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0);
  KeyModel m;
  for (const std::string& n : names) {
    m.add_subkey(n);
    m.set_value(n, n);
  }
  std::vector<std::string> walked;
  char name[64];
  for (DWORD i = 0;; ++i) {
    DWORD len = sizeof name;
    if (RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    walked.emplace_back(name, len);
  }
  EXPECT_EQ(walked, m.ordered_subkeys());  // the last round added every one back
}

// A store made before the enumeration indexes existed is walked in the same
// order, and its first opening adds them.
TEST_F(RegistryEnumTest, AStoreOfTheFirstVersionIsWalkedAfterItsUpgrade) {
  std::filesystem::create_directories(host());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(winsim::host_db_path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE reg_keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));
CREATE TABLE reg_values(id INTEGER PRIMARY KEY, key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,
  UNIQUE(key, name));
INSERT INTO reg_keys(id, parent, name) VALUES
  (1, 0, 'HKEY_LOCAL_MACHINE'), (2, 0, 'HKEY_USERS'), (3, 0, 'HKEY_CLASSES_ROOT'),
  (4, 1, 'Software'), (5, 4, 'b_'), (6, 4, 'B'), (7, 4, 'a');
INSERT INTO reg_values(id, key, name, type, data) VALUES
  (1, 4, 'z', 4, x'01000000'), (2, 4, 'A', 4, x'02000000');
CREATE TABLE host_settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);
PRAGMA user_version = 1;
)sql",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), ERROR_SUCCESS);
  open_.push_back(k);
  KeyModel m;
  for (const char* n : {"b_", "B", "a"}) m.add_subkey(n);
  m.set_value("z", "");
  m.set_value("A", "");
  std::vector<std::string> keys, values;
  char name[16];
  for (DWORD i = 0; i < 4; ++i) {
    DWORD len = sizeof name;
    LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) keys.emplace_back(name, len);
    len = sizeof name;
    LONG vrc = RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (vrc == ERROR_SUCCESS) values.emplace_back(name, len);
    EXPECT_EQ(rc, i < 3 ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS) << i;
    EXPECT_EQ(vrc, i < 2 ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS) << i;
  }
  EXPECT_EQ(keys, m.ordered_subkeys());
  EXPECT_EQ(values, (std::vector<std::string>{"z", "A"}));
  ASSERT_EQ(sqlite3_open(winsim::host_db_path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                               "name IN ('reg_keys_order', 'reg_values_order')",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The SQL work of walking a key by index grows in proportion to its entries
// (sorting the key on every call made it grow with their square): ten times
// the subkeys or values cost at most twelve times the steps, for a plain
// walk, a walk that writes into each subkey it finds (as a mount store read
// that makes a missing record identity does), a walk of values that changes
// each one in place, and a delete of every subkey found at index 0 (as a tree
// delete does).
TEST_F(RegistryEnumTest, AWalkByIndexDoesWorkInProportionToTheEntries) {
  enum class Walk { Subkeys, Values, WritingIntoEach, ChangingEachValue, DeletingAtZero };
  auto of_values = [](Walk how) { return how == Walk::Values || how == Walk::ChangingEachValue; };
  auto work = [&](Walk how, int n) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Cost\\" + std::to_string(static_cast<int>(how)) +
                                            "_" + std::to_string(n));
    {
      winsim::RegTransaction txn;
      for (int i = 0; i < n; ++i) {
        std::string name = (i % 2 ? "fs" : "FS") + std::to_string(i * 7919 % n);
        EXPECT_EQ(of_values(how) ? set_sz(k, name, "x") : create_sub(k, name), 0);
      }
      EXPECT_EQ(txn.commit(), ERROR_SUCCESS);
    }
    const uint64_t before = winsim::host_vm_steps_for_tests();
    char name[64];
    int found = 0;
    for (DWORD i = 0;;) {
      DWORD len = sizeof name;
      LONG rc = of_values(how)
                    ? RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr)
                    : RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        break;
      }
      ++found;
      if (how == Walk::WritingIntoEach) {
        HKEY sub = nullptr;
        EXPECT_EQ(RegOpenKeyExA(k, name, 0, KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
        EXPECT_EQ(set_sz(sub, "Guid", "made"), ERROR_SUCCESS);
        RegCloseKey(sub);
      }
      if (how == Walk::ChangingEachValue) {
        EXPECT_EQ(set_sz(k, name, "changed"), ERROR_SUCCESS);
      }
      if (how == Walk::DeletingAtZero) {
        EXPECT_EQ(RegDeleteKeyA(k, name), ERROR_SUCCESS);
      } else {
        ++i;
      }
    }
    EXPECT_EQ(found, n);
    return static_cast<double>(winsim::host_vm_steps_for_tests() - before);
  };
  for (Walk how : {Walk::Subkeys, Walk::Values, Walk::WritingIntoEach, Walk::ChangingEachValue,
                   Walk::DeletingAtZero}) {
    const double small = work(how, 200);
    const double large = work(how, 2000);
    EXPECT_LE(large / small, 12.0)
        << "walk " << static_cast<int>(how) << ": " << small << " vs " << large << " steps";
  }
}

}  // namespace
