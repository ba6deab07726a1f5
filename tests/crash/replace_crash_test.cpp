// Every path that replaces a file or a stored record, killed at each of its
// steps (step_driver.h): the configuration install with its history copy,
// the line database's write-back, the FSM list save, the labeler's record
// writer, the Fstab store's registry transaction and a host-store write.
// After each kill the state is exactly the old one or exactly the new one,
// nothing half-written stands where a whole file is expected, and the next
// run of the same operation ends with the new state and no temporary left.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "common/base/log.h"
#include "common/sysutil/sysutil.h"
#include "crash/install_files.h"
#include "fsmlist/fsmlist.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "mountcfg/cfgdb.h"
#include "mountcfg/fileutil.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "step_driver.h"
#include "support/test_env.h"
#include "winsim/registry.h"
#include "winsim/regtext.h"
#include "winsim/status.h"

namespace {

namespace fs = std::filesystem;

using crash_files::config_dir;
using crash_files::history_dir;
using crash_files::names_in;
using crash_files::read_file;
using crash_files::write_file;

void empty_folder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

// Files of dir other than the ones named.
std::vector<std::string> others_in(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& n : names_in(dir))
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// The run after a crash may come within the same second as the crashed one;
// its backup copy is stamped an hour later so that the two names differ.
int64_t an_hour_later() { return int64_t(time(nullptr)) + 3600; }

// ---- the paths ----

const char kOldCfg[] =
    "[DiskType dt]\nSectors 20971520\nSectorSize 512\n"
    "[Disk d0]\nType dt\n"
    "[StripeGroup sg0]\nNode d0 0\n";
const std::string kNewCfg = std::string("MaxLogs 9\n") + kOldCfg;

struct Path {
  const char* name;
  std::function<void()> setup;         // the old state, in the test process
  std::function<bool()> op;            // the replacement, in a child
  std::function<std::string()> state;  // what must be old or new
  // Temporaries present (and anything else that should not be there).
  std::function<std::vector<std::string>()> leftovers;
  // Whatever must hold after a crash as well (empty: it holds).
  std::function<std::string()> whole;
};

std::string fstab_key() { return "HKLM\\System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\Fstab"; }

std::string dump(const std::string& key) {
  std::string out;
  LONG rc = winsim::regtext_dump(key, &out);
  return rc == 0 ? out : "<" + std::to_string(rc) + ">";
}

MntArgs* fstab_record(uint32_t threads) {
  MntArgs* r = MntArgsNew();
  r->Threads = threads;
  snprintf(r->fsname, sizeof r->fsname, "data1");
  snprintf(r->mntpoint, sizeof r->mntpoint, "X:");
  for (int i = 0; i < 16; ++i) r->client_guid[i] = uint8_t(i + 1);
  return r;
}

std::vector<Path> paths() {
  std::vector<Path> out;

  out.push_back(Path{
      "configuration install",
      [] {
        empty_folder(config_dir());
        fs::remove_all(xrfs_test::install_root() + "/data/fs1");
        write_file(config_dir() + "/fs1.cfg", kOldCfg);
      },
      [] {
        config_context* ctx = nullptr;
        if (config_context_new(&ctx, 0) != 0) return false;
        int rc = write_config(ctx, CONFIG_MODE_ADMIN, "fs1", kNewCfg.c_str());
        config_context_free(ctx);
        return rc == 0;
      },
      [] { return read_file(config_dir() + "/fs1.cfg"); },
      [] {
        auto v = others_in(config_dir(), {"fs1.cfg"});
        for (const auto& n : names_in(history_dir()))
          if (n.rfind("fs1.cfg.", 0) != 0) v.push_back("config_history/" + n);
        return v;
      },
      [] {
        // Every copy in the history is a whole configuration file.
        for (const auto& n : names_in(history_dir())) {
          if (n.rfind("fs1.cfg.", 0) != 0) continue;
          std::string t = read_file(history_dir() + "/" + n);
          if (t != kOldCfg && t != kNewCfg) return "history copy " + n + " is not a whole file";
        }
        return std::string();
      }});

  // The removal keeps a history copy of the file it removes, then removes it.
  out.push_back(Path{
      "configuration removal",
      [] {
        empty_folder(config_dir());
        fs::remove_all(xrfs_test::install_root() + "/data/fs1");
        write_file(config_dir() + "/fs1.cfg", kOldCfg);
      },
      [] {
        config_context* ctx = nullptr;
        if (config_context_new(&ctx, 0) != 0) return false;
        int rc = remove_config(ctx, CONFIG_MODE_ADMIN, "fs1");
        config_context_free(ctx);
        // The run after a crash may find the file gone already.
        return rc == 0 || (rc == W_ENOENT && !fs::exists(config_dir() + "/fs1.cfg"));
      },
      [] { return read_file(config_dir() + "/fs1.cfg"); },
      [] {
        auto v = others_in(config_dir(), {});
        for (const auto& n : names_in(history_dir()))
          if (n.rfind("fs1.cfg.", 0) != 0) v.push_back("config_history/" + n);
        return v;
      },
      [] {
        // A removed file has its whole copy in the history.
        bool copied = false;
        for (const auto& n : names_in(history_dir())) {
          if (n.rfind("fs1.cfg.", 0) != 0) continue;
          if (read_file(history_dir() + "/" + n) != kOldCfg)
            return "history copy " + n + " is not a whole file";
          copied = true;
        }
        if (!fs::exists(config_dir() + "/fs1.cfg") && !copied)
          return std::string("removed without a history copy");
        return std::string();
      }});

  // A file copied over another, and a tree copied over an older copy.
  const std::string copies = xrfs_test::base_dir() + "/crash-copies";
  out.push_back(Path{
      "file copy",
      [copies] {
        fs::remove_all(copies);
        fs::create_directories(copies);
        write_file(copies + "/source", "new bytes\n");
        write_file(copies + "/target", "old bytes\n");
      },
      [copies] { return FileCopy((copies + "/source").c_str(), (copies + "/target").c_str()) == 0; },
      [copies] { return read_file(copies + "/target"); },
      [copies] { return others_in(copies, {"source", "target"}); },
      [] { return std::string(); }});
  out.push_back(Path{
      "copy tree",
      [copies] {
        fs::remove_all(copies);
        fs::create_directories(copies + "/from/src");
        fs::create_directories(copies + "/to/src");
        write_file(copies + "/from/src/a", "new a\n");
        write_file(copies + "/to/src/a", "old a\n");
      },
      [copies] { return copy_tree((copies + "/to").c_str(), (copies + "/from/src").c_str()) == 0; },
      [copies] { return read_file(copies + "/to/src/a"); },
      [copies] { return others_in(copies + "/to/src", {"a"}); },
      [] { return std::string(); }});

  // The client's name-server list (fields mode).
  const std::string servers = config_dir() + "/fsnameservers";
  out.push_back(Path{
      "line database write-back",
      [servers] {
        empty_folder(config_dir());
        write_file(servers, "host1\r\nhost2\r\n");
      },
      [servers] {
        CfgDb* db = nullptr;
        char msg[256];
        if (CfgDbOpen(servers.c_str(), 7, CFG_MODE_FIELDS, &db, msg, sizeof msg) != 0) return false;
        // Added once: the run after a crash may find it there already.
        char* values[] = {const_cast<char*>("host3"), nullptr};
        int rc = 0;
        if (CfgDbFindLine(db, nullptr, values, nullptr, nullptr, nullptr) != 0)
          rc = CfgDbInsertLine(db, -1, nullptr, values, nullptr, msg, sizeof msg);
        if (rc == 0) rc = CfgDbWrite(db, msg, sizeof msg);
        CfgDbClose(&db, 0, msg, sizeof msg);
        return rc == 0;
      },
      [servers] { return read_file(servers); },
      [] { return others_in(config_dir(), {"fsnameservers"}); },
      [] { return std::string(); }});

  out.push_back(Path{
      "FSM list save",
      [] {
        empty_folder(config_dir());
        write_file(config_dir() + "/fsmlist", "data1\r\ndata2 . 5\r\n");
      },
      [] {
        FsmList* list = nullptr;
        if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return false;
        FsmListItem item{};
        snprintf(item.name, sizeof item.name, "data3");
        item.priority = 2;
        FsmListItem found;
        int rc = 0;
        if (FsmListFind(list, "data3", &found) != 0) rc = FsmListPutEntry(list, -1, &item);
        if (rc == 0) rc = FsmListSave(list);
        FsmListClose(&list, 0);
        return rc == 0;
      },
      [] { return read_file(config_dir() + "/fsmlist"); },
      [] { return others_in(config_dir(), {"fsmlist"}); },
      [] { return std::string(); }});

  const std::string record = config_dir() + "/fs2.cfg";
  out.push_back(Path{
      "labeler record writer",
      [record] {
        empty_folder(config_dir());
        write_file(record, "old text\n");
      },
      [record] {
        // A record that loads: the writer installs nothing else.
        CfgRecord* rec = nullptr;
        if (cfgrec_new(&rec) != 0) return false;
        int rc = cfgrec_parse_text(kOldCfg, sizeof kOldCfg - 1, rec, nullptr);
        if (rc == 0) rc = cfgrec_write(rec, record.c_str());
        cfgrec_free(&rec);
        return rc == 0;
      },
      [record] { return read_file(record); },
      [] { return others_in(config_dir(), {"fs2.cfg"}); },
      [] { return std::string(); }});

  out.push_back(Path{
      "Fstab store transaction",
      [] {
        winsim::reg_delete_tree(HKEY_LOCAL_MACHINE,
                                "System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\Fstab");
        MntArgs* r = fstab_record(16);
        uint64_t all = MNTMASK_ALL;
        EXPECT_EQ(FstabWriteMntArgsMasked(r, &all), 0);
        MntArgsFree(&r);
      },
      [] {
        MntArgs* r = fstab_record(32);
        snprintf(r->fsdispname, sizeof r->fsdispname, "Data One");
        uint64_t all = MNTMASK_ALL;
        int rc = FstabWriteMntArgsMasked(r, &all);
        MntArgsFree(&r);
        return rc == 0;
      },
      [] { return dump(fstab_key()); },
      [] { return std::vector<std::string>(); },
      [] { return std::string(); }});

  out.push_back(Path{
      "host store write",
      [] {
        winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "Software\\CrashTest");
        std::string why;
        EXPECT_EQ(winsim::regtext_load("[HKLM\\Software\\CrashTest\\a]\n\"v\"=REG_SZ:old\n", &why), 0);
      },
      [] {
        std::string why;
        return winsim::regtext_load("[HKLM\\Software\\CrashTest\\a]\n\"v\"=REG_SZ:new\n"
                                    "\"w\"=REG_DWORD:0x2\n"
                                    "[HKLM\\Software\\CrashTest\\b]\n\"x\"=REG_BINARY:01,02\n",
                                    &why) == 0;
      },
      [] { return dump("HKLM\\Software\\CrashTest"); },
      [] { return std::vector<std::string>(); },
      [] { return std::string(); }});
  return out;
}

class ReplaceCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!crash_test::tracing_available(&why)) GTEST_SKIP() << "no tracing: " << why;
  }
};

// Reason for the time it takes: every path runs once per step in a child
// (two children for each step), a few hundred short processes in all.
TEST_F(ReplaceCrash, EveryStepLeavesTheOldOrTheNewStateAndTheNextRunCleansUp) {
  for (const Path& p : paths()) {
    SCOPED_TRACE(p.name);
    std::string why;
    p.setup();
    const std::string before = p.state();
    int steps = crash_test::count_steps(p.op, &why);
    ASSERT_GT(steps, 0) << why;
    RecordProperty(std::string("kill points: ") + p.name, steps);
    const std::string after = p.state();
    ASSERT_NE(before, after) << "the operation changed nothing";
    EXPECT_EQ(joined(p.leftovers()), "") << "left by a run that was not interrupted";

    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE("killed before step " + std::to_string(k) + " of " + std::to_string(steps));
      p.setup();
      ASSERT_TRUE(crash_test::kill_before_step(p.op, k, &why)) << why;
      std::string now = p.state();
      EXPECT_TRUE(now == before || now == after) << "neither old nor new:\n" << now;
      EXPECT_EQ(p.whole(), "");
      ASSERT_TRUE(crash_test::run_in_child(
          [&] {
            xr_clock_set_for_test(an_hour_later);
            return p.op();
          },
          &why))
          << why;
      EXPECT_EQ(p.state(), after) << "the next run did not reach the new state";
      EXPECT_EQ(joined(p.leftovers()), "") << "the next run left temporaries";
      EXPECT_EQ(p.whole(), "");
    }
  }
}

}  // namespace
