// The host store: transactions and their nesting, volatile tables and the
// reboot, settings, reopening after a fork or a change of host folder.
#include "winsim/hoststore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/fresh_host.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

using xrfs_test::FreshHostTest;

class HostStoreTest : public FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    ASSERT_EQ(winsim::host_exec("CREATE TABLE IF NOT EXISTS t(v INTEGER)"), ERROR_SUCCESS)
        << winsim::host_error_text();
  }
  static void insert(int v) {
    winsim::HostStmt st("INSERT INTO t(v) VALUES(?1)");
    st.bind(1, int64_t{v});
    ASSERT_EQ(st.run(), ERROR_SUCCESS);
  }
  static std::vector<int64_t> rows() {
    std::vector<int64_t> out;
    winsim::HostStmt st("SELECT v FROM t ORDER BY v");
    while (st.step()) out.push_back(st.int_at(0));
    return out;
  }
};

TEST_F(HostStoreTest, OpensOneDatabaseInWalMode) {
  winsim::HostStmt st("PRAGMA journal_mode");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text_at(0), "wal");
  EXPECT_EQ(winsim::host_db_path(), host() + "/host.db");
  EXPECT_TRUE(std::filesystem::exists(host() + "/host.db"));
}

TEST_F(HostStoreTest, TransactionCommitsOrRollsBack) {
  {
    winsim::HostTxn txn;
    ASSERT_TRUE(txn.ok());
    insert(1);
    EXPECT_EQ(txn.commit(), ERROR_SUCCESS);
  }
  {
    winsim::HostTxn txn;
    insert(2);
  }  // not committed
  {
    winsim::HostTxn txn;
    insert(3);
    txn.rollback();
    EXPECT_NE(txn.commit(), ERROR_SUCCESS);  // nothing left to commit
  }
  EXPECT_EQ(rows(), (std::vector<int64_t>{1}));
}

TEST_F(HostStoreTest, InnerScopesNestWithinTheOuterTransaction) {
  {
    winsim::HostTxn outer;
    insert(1);
    {
      winsim::HostTxn kept;
      insert(2);
      EXPECT_EQ(kept.commit(), ERROR_SUCCESS);
    }
    {
      winsim::HostTxn dropped;
      insert(3);
    }  // undoes only its own change
    EXPECT_EQ(outer.commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(rows(), (std::vector<int64_t>{1, 2}));
  {
    winsim::HostTxn outer;
    winsim::HostTxn inner;
    insert(4);
    EXPECT_EQ(inner.commit(), ERROR_SUCCESS);
  }  // the outer one decides: rolled back
  EXPECT_EQ(rows(), (std::vector<int64_t>{1, 2}));
}

// When SQLite rolls the transaction back under an open scope (a full disk,
// an I/O error), the work after it must not run as transactions of its own.
TEST_F(HostStoreTest, WorkAfterTheTransactionWasRolledBackUnderItFails) {
  {
    winsim::HostTxn outer;
    ASSERT_TRUE(outer.ok());
    insert(1);
    // What SQLite does itself after such an error.
    ASSERT_EQ(winsim::HostStmt("ROLLBACK").run(), ERROR_SUCCESS);
    winsim::HostStmt late("INSERT INTO t(v) VALUES(2)");
    EXPECT_NE(late.run(), ERROR_SUCCESS);
    {
      winsim::HostTxn inner;
      EXPECT_FALSE(inner.ok());
      winsim::HostStmt in_inner("INSERT INTO t(v) VALUES(3)");
      EXPECT_NE(in_inner.run(), ERROR_SUCCESS);
      EXPECT_NE(inner.commit(), ERROR_SUCCESS);
    }
    EXPECT_NE(winsim::host_exec("INSERT INTO t(v) VALUES(4)"), ERROR_SUCCESS);
    EXPECT_NE(outer.commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(rows(), (std::vector<int64_t>{}));
  insert(5);  // the scope has ended: work goes on as usual
  EXPECT_EQ(rows(), (std::vector<int64_t>{5}));
}

TEST_F(HostStoreTest, StatementFailureIsReported) {
  winsim::HostStmt bad("SELECT x FROM no_such_table");
  EXPECT_NE(bad.status(), ERROR_SUCCESS);
  EXPECT_FALSE(bad.step());
  EXPECT_NE(winsim::host_error_text().find("no_such_table"), std::string::npos)
      << winsim::host_error_text();
  // Bound text stays data, however it looks.
  winsim::HostStmt st("SELECT ?1");
  st.bind(1, std::string_view("'); DROP TABLE t; --"));
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text_at(0), "'); DROP TABLE t; --");
}

TEST_F(HostStoreTest, RebootEmptiesOnlyVolatileTables) {
  ASSERT_EQ(
      winsim::host_register_volatile_table(
          "svc_state_test", "CREATE TABLE IF NOT EXISTS svc_state_test(name TEXT, state INTEGER)"),
      ERROR_SUCCESS);
  winsim::HostStmt add("INSERT INTO svc_state_test VALUES('xrfs', 4)");
  ASSERT_EQ(add.run(), ERROR_SUCCESS);
  insert(7);
  ASSERT_EQ(winsim::host_setting_set("kept", "yes"), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_EQ(winsim::host_reboot(), ERROR_SUCCESS);

  winsim::HostStmt count("SELECT count(*) FROM svc_state_test");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int_at(0), 0);
  EXPECT_EQ(rows(), (std::vector<int64_t>{7}));
  EXPECT_EQ(winsim::host_setting_get("kept", "no"), "yes");
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kept", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(HostStoreTest, VolatileTablesAreMadeInEveryNewStore) {
  ASSERT_EQ(winsim::host_register_volatile_table(
                "mounts_test", "CREATE TABLE IF NOT EXISTS mounts_test(path TEXT)"),
            ERROR_SUCCESS);
  // A new host folder is a new store: the registered table is there at once.
  std::string other = host() + "-second";
  setenv("XRFS_HOST_DIR", other.c_str(), 1);
  winsim::host_dir_reset_for_tests();
  winsim::HostStmt st("SELECT count(*) FROM mounts_test");
  EXPECT_TRUE(st.step()) << winsim::host_error_text();
}

TEST_F(HostStoreTest, VolatileTableNamesMustBeIdentifiers) {
  EXPECT_EQ(
      winsim::host_register_volatile_table("x; DROP TABLE t", "CREATE TABLE IF NOT EXISTS y(a)"),
      ERROR_INVALID_PARAMETER);
  EXPECT_EQ(winsim::host_register_volatile_table("", "CREATE TABLE IF NOT EXISTS y(a)"),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(winsim::host_register_volatile_table("9lives", "CREATE TABLE IF NOT EXISTS y(a)"),
            ERROR_INVALID_PARAMETER);
}

TEST_F(HostStoreTest, SettingsKeepTheLastValue) {
  EXPECT_EQ(winsim::host_setting_get("privileges.narrow", "0"), "0");
  ASSERT_EQ(winsim::host_setting_set("privileges.narrow", "1"), ERROR_SUCCESS);
  ASSERT_EQ(winsim::host_setting_set("privileges.narrow", ""), ERROR_SUCCESS);
  EXPECT_EQ(winsim::host_setting_get("privileges.narrow", "0"), "");
  // Settings belong to the store of the host folder in use.
  std::string first = host();
  setenv("XRFS_HOST_DIR", (first + "-b").c_str(), 1);
  winsim::host_dir_reset_for_tests();
  EXPECT_EQ(winsim::host_setting_get("privileges.narrow", "0"), "0");
  setenv("XRFS_HOST_DIR", first.c_str(), 1);
  winsim::host_dir_reset_for_tests();
  EXPECT_EQ(winsim::host_setting_get("privileges.narrow", "0"), "");
}

TEST_F(HostStoreTest, ForkedChildUsesItsOwnConnection) {
  insert(1);  // the parent's connection is open
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    winsim::HostTxn txn;
    winsim::HostStmt st("INSERT INTO t(v) VALUES(2)");
    bool ok = txn.ok() && st.run() == ERROR_SUCCESS && txn.commit() == ERROR_SUCCESS;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  insert(3);  // and the parent's connection still works
  EXPECT_EQ(rows(), (std::vector<int64_t>{1, 2, 3}));
}

}  // namespace
