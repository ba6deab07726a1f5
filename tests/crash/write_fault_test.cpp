// Every writer that replaces, copies or removes a file, with one of its file
// calls failing: each call of each kind in turn (common/sysutil/
// durable_write.h, the seam every writer's calls go through) fails with
// ENOSPC, with EIO, and for writes also comes back short. Then:
//  - a failed flush, rename, link, write, folder or truncation is reported;
//  - the state is the old or the new one whole, and it is the new one only
//    when the step that failed came after the change took place (a flush
//    of the folder after the rename or removal): a failure before it leaves
//    the old file where it was;
//  - a run reported as done reached the new state;
//  - the next run succeeds and leaves no temporary behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "common/base/log.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/sysutil.h"
#include "crash/install_files.h"
#include "fsmlist/fsmlist.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hyadmin.h"
#include "mountcfg/cfgdb.h"
#include "mountcfg/fileutil.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

using crash_files::config_dir;
using crash_files::history_dir;
using crash_files::names_in;
using crash_files::read_file;
using crash_files::write_file;

// Each run's history copy gets a name of its own: the clock moves a second
// at every reading.
int64_t g_clock = 0;
int64_t ticking_clock() { return ++g_clock; }

void empty_folder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

// Names of dir other than those kept.
std::vector<std::string> others_in(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& n : names_in(dir))
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  return out;
}

// Names of the history folder that are no history copy of fs1.
std::vector<std::string> history_others() {
  std::vector<std::string> out;
  for (const auto& n : names_in(history_dir()))
    if (n.rfind("fs1.cfg.", 0) != 0) out.push_back("config_history/" + n);
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

const char kOldCfg[] =
    "[DiskType dt]\nSectors 20971520\nSectorSize 512\n"
    "[Disk d0]\nType dt\n"
    "[StripeGroup sg0]\nNode d0 0\n";
const std::string kNewCfg = std::string("MaxLogs 9\n") + kOldCfg;

config_context* new_context() {
  config_context* ctx = nullptr;
  return config_context_new(&ctx, 0) == 0 ? ctx : nullptr;
}

bool install(const std::string& text) {
  config_context* ctx = new_context();
  if (!ctx) return false;
  const int rc = write_config(ctx, CONFIG_MODE_ADMIN, "fs1", text.c_str());
  config_context_free(ctx);
  return rc == 0;
}

// A configuration wrapper of the administration library: true when it
// reports done; its messages are freed.
bool library_call(const std::function<int(char**)>& call) {
  char* messages = nullptr;
  const int rc = call(&messages);
  free(messages);
  return rc == 0;
}

struct Writer {
  const char* name;
  std::function<void()> setup;         // the old state
  std::function<bool()> op;            // the change: true when reported done
  std::function<std::string()> state;  // what must be old or new
  std::function<std::vector<std::string>()> leftovers;
  // A run after a failed one may find the change made already and say so
  // (a removal finds no file): true when that answer is a success here.
  std::function<bool()> retry = nullptr;
  // A change of several files, each replaced on its own: each of them is
  // old or new whole (null: the change is one name changing once, so a
  // failure before it leaves the old state and one after it the new).
  std::function<bool()> each_whole = nullptr;
};

bool remove_fs1() {
  config_context* ctx = new_context();
  if (!ctx) return false;
  const int rc = remove_config(ctx, CONFIG_MODE_ADMIN, "fs1");
  config_context_free(ctx);
  return rc == 0;
}

std::vector<Writer> writers() {
  std::vector<Writer> out;
  const std::string cfg = config_dir() + "/fs1.cfg";
  auto old_cfg = [cfg] {
    empty_folder(config_dir());
    fs::remove_all(xrfs_test::install_root() + "/data/fs1");
    write_file(cfg, kOldCfg);
  };
  auto cfg_leftovers = [] {
    auto v = others_in(config_dir(), {"fs1.cfg"});
    for (const auto& n : history_others()) v.push_back(n);
    return v;
  };
  out.push_back({"configuration install", old_cfg, [] { return install(kNewCfg); },
                 [cfg] { return read_file(cfg); }, cfg_leftovers});
  out.push_back({"configuration install through the administration library", old_cfg,
                 [] {
                   return library_call([](char** messages) {
                     return admin_cfg_install_text("fs1", kNewCfg.c_str(), 2, messages);
                   });
                 },
                 [cfg] { return read_file(cfg); }, cfg_leftovers});
  out.push_back({"configuration removal", old_cfg, remove_fs1, [cfg] { return read_file(cfg); },
                 cfg_leftovers, [cfg] { return remove_fs1() || !fs::exists(cfg); }});
  out.push_back({"configuration removal through the administration library", old_cfg,
                 [] {
                   return library_call(
                       [](char** messages) { return admin_cfg_remove("fs1", 2, messages); });
                 },
                 [cfg] { return read_file(cfg); }, cfg_leftovers,
                 [cfg] { return remove_fs1() || !fs::exists(cfg); }});

  // The client's name-server list: written back by itself, and on closing.
  const std::string servers = config_dir() + "/fsnameservers";
  auto old_servers = [servers] {
    empty_folder(config_dir());
    write_file(servers, "host1\r\nhost2\r\n");
  };
  auto servers_write = [servers](bool on_close) {
    CfgDb* db = nullptr;
    char msg[256];
    if (CfgDbOpen(servers.c_str(), 7, CFG_MODE_FIELDS, &db, msg, sizeof msg) != 0) return false;
    char* values[] = {const_cast<char*>("host3"), nullptr};
    int rc = 0;
    if (CfgDbFindLine(db, nullptr, values, nullptr, nullptr, nullptr) != 0)
      rc = CfgDbInsertLine(db, -1, nullptr, values, nullptr, msg, sizeof msg);
    if (rc == 0 && !on_close) rc = CfgDbWrite(db, msg, sizeof msg);
    const int closed = CfgDbClose(&db, rc == 0 && on_close ? 1 : 0, msg, sizeof msg);
    return rc == 0 && closed == 0;
  };
  auto servers_leftovers = [] { return others_in(config_dir(), {"fsnameservers"}); };
  out.push_back({"name-server list write", old_servers, [=] { return servers_write(false); },
                 [servers] { return read_file(servers); }, servers_leftovers});
  out.push_back({"name-server list written on close", old_servers,
                 [=] { return servers_write(true); }, [servers] { return read_file(servers); },
                 servers_leftovers});

  out.push_back({"FSM list save",
                 [] {
                   empty_folder(config_dir());
                   write_file(config_dir() + "/fsmlist", "data1\r\ndata2 . 5\r\n");
                 },
                 [] {
                   FsmList* list = nullptr;
                   if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return false;
                   FsmListItem item{}, found{};
                   snprintf(item.name, sizeof item.name, "data3");
                   item.priority = 2;
                   int rc = 0;
                   if (FsmListFind(list, "data3", &found) != 0) rc = FsmListPutEntry(list, -1, &item);
                   if (rc == 0) rc = FsmListSave(list);
                   FsmListClose(&list, 0);
                   return rc == 0;
                 },
                 [] { return read_file(config_dir() + "/fsmlist"); },
                 [] { return others_in(config_dir(), {"fsmlist"}); }});

  const std::string record = config_dir() + "/fs2.cfg";
  out.push_back({"labeler record writer",
                 [record] {
                   empty_folder(config_dir());
                   write_file(record, "old text\n");
                 },
                 [record] {
                   CfgRecord* rec = nullptr;
                   if (cfgrec_new(&rec) != 0) return false;
                   int rc = cfgrec_parse_text(kOldCfg, sizeof kOldCfg - 1, rec, nullptr);
                   if (rc == 0) rc = cfgrec_write(rec, record.c_str());
                   cfgrec_free(&rec);
                   return rc == 0;
                 },
                 [record] { return read_file(record); },
                 [] { return others_in(config_dir(), {"fs2.cfg"}); }});

  const std::string copy_dir = xrfs_test::base_dir() + "/copy";
  out.push_back({"file copy",
                 [copy_dir] {
                   empty_folder(copy_dir);
                   write_file(copy_dir + "/source", "new bytes\n");
                   write_file(copy_dir + "/target", "old bytes\n");
                 },
                 [copy_dir] {
                   return FileCopy((copy_dir + "/source").c_str(),
                                   (copy_dir + "/target").c_str()) == 0;
                 },
                 [copy_dir] { return read_file(copy_dir + "/target"); },
                 [copy_dir] { return others_in(copy_dir, {"source", "target"}); }});

  const std::string tree = xrfs_test::base_dir() + "/tree";
  Writer copy_tree_writer{
      "copy tree",
      [tree] {
        empty_folder(tree);
        empty_folder(tree + "/from/src/sub");
        write_file(tree + "/from/src/a", "new a\n");
        write_file(tree + "/from/src/sub/b", "new b\n");
        empty_folder(tree + "/to/src/sub");
        write_file(tree + "/to/src/a", "old a\n");
        write_file(tree + "/to/src/sub/b", "old b\n");
      },
      [tree] { return copy_tree((tree + "/to").c_str(), (tree + "/from/src").c_str()) == 0; },
      [tree] { return read_file(tree + "/to/src/a") + read_file(tree + "/to/src/sub/b"); },
      [tree] {
        auto v = others_in(tree + "/to/src", {"a", "sub"});
        for (const auto& n : others_in(tree + "/to/src/sub", {"b"})) v.push_back("sub/" + n);
        return v;
      }};
  copy_tree_writer.each_whole = [tree] {
    const std::string a = read_file(tree + "/to/src/a"), b = read_file(tree + "/to/src/sub/b");
    return (a == "old a\n" || a == "new a\n") && (b == "old b\n" || b == "new b\n");
  };
  out.push_back(copy_tree_writer);
  return out;
}

// Calls of each kind one run makes.
struct Counts {
  int n[DURABLE_CALL_KINDS] = {};
};

Counts counted_run(const Writer& w, bool* ok) {
  w.setup();
  durable_reset_for_tests();
  *ok = w.op();
  Counts c;
  for (int k = 0; k < DURABLE_CALL_KINDS; ++k) c.n[k] = durable_calls_for_tests(DurableCall(k));
  durable_reset_for_tests();
  return c;
}

const char* kind_name(int kind) {
  static const char* const names[] = {"open",   "write", "fsync", "close",    "rename",
                                      "unlink", "link",  "mkdir", "ftruncate"};
  return names[kind];
}

// Kinds whose failure is always the writer's to report: every one of these
// calls writes the change or makes it durable. (An open, a close or an
// unlink may fail on a road the writer takes around it: a temporary made
// another way, a cleanup left to the next writer's sweep.)
bool must_report(int kind, int err) {
  if (kind == DURABLE_WRITE) return err != 0;  // a short write is written on
  return kind == DURABLE_FSYNC || kind == DURABLE_RENAME || kind == DURABLE_LINK ||
         kind == DURABLE_MKDIR || kind == DURABLE_FTRUNCATE;
}

class WriteFault : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = int64_t(time(nullptr));
    xr_clock_set_for_test(ticking_clock);
    HYAdmin_Init();
  }
  void TearDown() override {
    durable_reset_for_tests();
    xr_clock_set_for_test(nullptr);
  }
};

TEST_F(WriteFault, EveryFailedCallIsReportedAndLeavesTheOldOrTheNewState) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    w.setup();
    const std::string before = w.state();
    bool ok = false;
    const Counts calls = counted_run(w, &ok);
    ASSERT_TRUE(ok) << "the run without faults failed";
    const std::string after = w.state();
    ASSERT_NE(before, after) << "the run changed nothing";
    EXPECT_EQ(joined(w.leftovers()), "") << "left by a run without faults";
    // The flushes after the change: the last one of a single change (the
    // folder of the renamed or removed name).
    const int flushes_before_change = calls.n[DURABLE_FSYNC] - 1;

    for (int kind = 0; kind < DURABLE_CALL_KINDS; ++kind) {
      for (int nth = 1; nth <= calls.n[kind]; ++nth) {
        for (int err : {ENOSPC, EIO, 0}) {
          if (err == 0 && kind != DURABLE_WRITE) continue;
          SCOPED_TRACE(std::string(kind_name(kind)) + " " + std::to_string(nth) + " of " +
                       std::to_string(calls.n[kind]) + " failing with " +
                       (err ? strerror(err) : "a short write"));
          w.setup();
          durable_reset_for_tests();
          durable_fail_for_tests(DurableCall(kind), nth, err);
          const bool done = w.op();
          durable_reset_for_tests();
          const std::string now = w.state();
          if (done) {
            EXPECT_FALSE(must_report(kind, err)) << "the failure was reported as success";
            EXPECT_EQ(now, after) << "reported done without the new state";
          } else if (w.each_whole) {
            EXPECT_TRUE(w.each_whole()) << "a file neither old nor new:\n" << now;
          } else {
            EXPECT_TRUE(now == before || now == after) << "neither old nor new:\n" << now;
          }
          if (!w.each_whole && kind == DURABLE_FSYNC && err != 0) {
            if (nth <= flushes_before_change)
              EXPECT_EQ(now, before) << "changed though a flush before the change failed";
            else
              EXPECT_EQ(now, after) << "the last flush comes after the change";
          }
          // The next run of the same change.
          const bool again = w.op() || (w.retry && w.retry());
          EXPECT_TRUE(again) << "the run after the failure failed";
          EXPECT_EQ(w.state(), after) << "the run after the failure did not reach the new state";
          EXPECT_EQ(joined(w.leftovers()), "") << "temporaries stayed after the next run";
        }
      }
    }
  }
}

}  // namespace
