// Registry transactions and concurrent writers (threads and processes).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/fresh_host.h"
#include "winsim/hoststore.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

// Stores the 4 bytes of v as REG_DWORD and returns the API's code; callers treat any nonzero
// result as failure.
LONG set_dword(HKEY k, const std::string& name, DWORD v) {
  return RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LONG get_dword(HKEY k, const std::string& name, DWORD* v) {
  DWORD size = sizeof *v;
  // size goes in as 4, the room in *v; the type pointer is null, so the stored type is not
  // checked.
  return RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(v), &size);
}

// KEY_ALL_ACCESS lets the returned handle both write values and be queried; the caller must close
// it.
LONG create(HKEY parent, const std::string& path, HKEY* k) {
  return RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k, nullptr);
}

DWORD count_values(HKEY k) {
  DWORD n = 0;
  // The eighth argument receives the value count; a failed query records a test failure and the
  // function returns 0.
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  return n;
}

int wait_child(pid_t pid) {
  int status = 0;
  // Returns -1 when waitpid fails or the child did not exit normally (for example, it was killed
  // by a signal), so a crashed child never matches an expected exit code of 0.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class RegistryConcurrencyTest : public xrfs_test::FreshHostTest {};

TEST_F(RegistryConcurrencyTest, TransactionCommitsOrRollsBackAsOne) {
  {
    // The transaction is destroyed at the closing brace without commit(), which rolls back
    // everything made inside it.
    winsim::RegTransaction txn;
    HKEY k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Txn\\Dropped", &k), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, "v", 1), ERROR_SUCCESS);
    RegCloseKey(k);
  }  // no commit
  HKEY k;
  // Creating Software\Txn\Dropped also made the intermediate key Txn, and the rollback removed it
  // as well.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Txn", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);

  {
    winsim::RegTransaction txn;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Txn\\Kept", &k), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, "a", 1), ERROR_SUCCESS);
    // A failing call inside does not spoil the calls around it.
    EXPECT_EQ(RegDeleteValueA(k, "missing"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(set_dword(k, "b", 2), ERROR_SUCCESS);
    EXPECT_EQ(txn.commit(), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Txn\\Kept", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(count_values(k), 2u);
  RegCloseKey(k);
}

// A transaction that cannot begin because another process holds the store's
// write lock must not let the calls inside it commit one by one once the lock
// is gone: they fail, and nothing of the group lands.
TEST_F(RegistryConcurrencyTest, CallsInsideATransactionThatCouldNotBeginFail) {
  HKEY k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Locked", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(winsim::host_db_path().c_str(), &other), SQLITE_OK);
  // A second SQLite connection to the store file takes the write lock before the transaction below
  // begins.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  winsim::host_set_busy_timeout_for_tests(20);
  {
    winsim::RegTransaction txn;
    // Releasing the lock here means that any failure below comes from the failed begin, not from
    // contention.
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);  // the lock is gone now
    EXPECT_NE(create(HKEY_LOCAL_MACHINE, "Software\\Locked\\Half", &k), ERROR_SUCCESS);
    EXPECT_NE(txn.commit(), ERROR_SUCCESS);
  }
  winsim::host_set_busy_timeout_for_tests(5000);
  sqlite3_close(other);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Locked\\Half", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  // After the failed group, the store still accepts ordinary writes.
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Locked\\After", &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(RegistryConcurrencyTest, ReadersSeeCommittedStateWhileAWriterHoldsATransaction) {
  HKEY k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Snap", &k), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(k, "v", 1), ERROR_SUCCESS);
  // v is now 2 inside the open transaction, while the committed value is still 1.
  winsim::RegTransaction txn;
  ASSERT_EQ(set_dword(k, "v", 2), ERROR_SUCCESS);
  DWORD seen = 0;
  LONG rc = -1;
  auto start = std::chrono::steady_clock::now();
  // Reads on another thread through the same handle: it must get the committed 1 rather than the
  // transaction's 2, and must not wait for the commit.
  std::thread reader([&] { rc = get_dword(k, "v", &seen); });
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // not blocked
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(seen, 1u);
  ASSERT_EQ(txn.commit(), ERROR_SUCCESS);
  ASSERT_EQ(get_dword(k, "v", &seen), ERROR_SUCCESS);
  EXPECT_EQ(seen, 2u);
  RegCloseKey(k);
}

TEST_F(RegistryConcurrencyTest, ThreadsWritingAtOnceAllSucceed) {
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        HKEY k;
        // Each thread reopens only its own subkey, such as Software\Threads\t2, so the threads
        // contend on the store itself, not on one key.
        if (create(HKEY_LOCAL_MACHINE, "Software\\Threads\\t" + std::to_string(t), &k)) {
          ++failures[t];
          continue;
        }
        if (set_dword(k, "n" + std::to_string(i), static_cast<DWORD>(i))) ++failures[t];
        RegCloseKey(k);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            ("Software\\Threads\\t" + std::to_string(t)).c_str(), 0, KEY_READ, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(count_values(k), static_cast<DWORD>(kEach));
    RegCloseKey(k);
  }
}

// Two processes write the same key at once, one of them in transactions that
// hold the write lock for a while: both must finish without an error.
TEST_F(RegistryConcurrencyTest, TwoProcessesWritingAtOnceBothSucceed) {
  HKEY shared;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Race", &shared), ERROR_SUCCESS);
  constexpr int kEach = 60;
  int go[2];
  // Used as a start gate: each child blocks on a 1-byte read until the parent writes.
  ASSERT_EQ(pipe(go), 0);
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      close(go[1]);
      char c;
      // If the parent's write end closes without data, read returns 0 and the child exits with 3.
      if (read(go[0], &c, 1) != 1) _exit(3);
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        // Only child 0, at i = 0, 20 and 40, runs 3 transactions, each sleeping 30 ms while
        // holding uncommitted changes.
        if (p == 0 && i % 20 == 0) {
          // Hold the write lock for a moment with several changes in flight.
          winsim::RegTransaction txn;
          HKEY k;
          // On failure, continue destroys txn uncommitted, which rolls back the group.
          if (create(HKEY_LOCAL_MACHINE, "Software\\Race\\" + name, &k)) {
            ++bad;
            continue;
          }
          bad += set_dword(k, "x", 1) != ERROR_SUCCESS;
          RegCloseKey(k);
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          bad += set_dword(shared, name, static_cast<DWORD>(i)) != ERROR_SUCCESS;
          bad += txn.commit() != ERROR_SUCCESS;
          continue;
        }
        HKEY k;
        if (create(HKEY_LOCAL_MACHINE, "Software\\Race\\" + name, &k)) {
          ++bad;
          continue;
        }
        RegCloseKey(k);
        bad += set_dword(shared, name, static_cast<DWORD>(i)) != ERROR_SUCCESS;
      }
      // _exit skips the gtest and atexit teardown copied from the parent.
      _exit(bad ? 1 : 0);
    }
  }
  close(go[0]);
  // Two bytes, one per child, release both at once.
  ASSERT_EQ(write(go[1], "gg", 2), 2);  // both start together
  close(go[1]);
  EXPECT_EQ(wait_child(pids[0]), 0);
  EXPECT_EQ(wait_child(pids[1]), 0);

  EXPECT_EQ(count_values(shared), static_cast<DWORD>(2 * kEach));
  DWORD subs = 0;
  ASSERT_EQ(RegQueryInfoKeyA(shared, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subs, static_cast<DWORD>(2 * kEach));
  DWORD v = 0;
  EXPECT_EQ(get_dword(shared, "p1_" + std::to_string(kEach - 1), &v), ERROR_SUCCESS);
  EXPECT_EQ(v, static_cast<DWORD>(kEach - 1));
  RegCloseKey(shared);
}

}  // namespace
