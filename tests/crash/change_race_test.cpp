// Changes of one file system's configuration file by two processes at once:
// installations, removals and the labeler's record writer. The second
// process's change starts at the worst moment of the first's (just before its
// rename, or between its history copy and its delete), and the first goes on
// only once the second has ended or waits for it, so the race is met in
// every run. Whatever the two do, the outcome is one that the two changes
// made one after the other give: each installation and removal acts on the
// very file it compared and copied into the history, so no text is replaced
// unseen or gone without its history copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "common/base/log.h"
#include "common/sysutil/tempfiles.h"
#include "crash/install_files.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"

namespace {

using crash_files::config_dir;
using crash_files::history_dir;
using crash_files::names_in;
using crash_files::read_file;
using crash_files::write_file;

const char kFs[] = "fs1";
std::string target() { return config_dir() + "/" + kFs + ".cfg"; }

// The existing file; a text that changes nothing of the layout; one that
// appends a disk (going back from it removes one, which is refused).
const std::string kOld =
    "[DiskType dt]\nSectors 20971520\nSectorSize 512\n[Disk d0]\nType dt\n"
    "[StripeGroup sg0]\nNode d0 0\n";
const std::string kSame = "MaxLogs 9\n" + kOld;
const std::string kMore = kOld + "[Disk d1]\nType dt\n";

enum kind { INSTALL, REMOVE, RECORD };

// A change: an installation of text, a removal, or the record of kOld
// written by the labeler's record writer.
struct change {
  kind what;
  const std::string* text = nullptr;
};

int run(const change& c) {
  if (c.what == RECORD) {
    CfgRecord* rec = nullptr;
    if (cfgrec_new(&rec) != 0) return -1;
    int rc = cfgrec_parse_text(kOld.data(), kOld.size(), rec, nullptr);
    if (rc == 0) rc = cfgrec_write(rec, target().c_str());
    cfgrec_free(&rec);
    return rc;
  }
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, 3) != 0) return -1;
  int rc = c.what == INSTALL ? write_config(ctx, CONFIG_MODE_ADMIN, kFs, c.text->c_str())
                             : remove_config(ctx, CONFIG_MODE_ADMIN, kFs);
  config_context_free(ctx);
  return rc;
}

// Where the first change lets the second run.
enum moment { BEFORE_RENAME, AFTER_HISTORY_COPY };

// ---- the second process, started from inside the first change ----

struct second_run {
  change what{INSTALL};
  moment at = BEFORE_RENAME;
  bool started = false;
  pid_t pid = -1;
};
second_run g_second;
int g_wait_report = -1;

int64_t g_now = 1710000000;
int64_t test_clock() { return g_now; }

// In the second process: it is about to wait for the first change's lock.
void report_wait(const char*) {
  ssize_t n = write(g_wait_report, "w", 1);
  (void)n;
}

bool at_moment(int moment, const std::string& host_path) {
  if (g_second.at == BEFORE_RENAME)
    return moment == TEMP_AT_RENAME && host_path.size() >= target().size() - 4 &&
           host_path.compare(host_path.size() - strlen(kFs) - 5, std::string::npos,
                             std::string("/") + kFs + ".cfg") == 0;
  // The history copy is made under a temporary name in the history folder
  // (named at once here) and linked in; the removal's delete follows.
  return moment == TEMP_AT_NAMED && host_path.find("/config_history/") != std::string::npos;
}

void start_second(int moment, const char* host_path, int) {
  if (g_second.started || !at_moment(moment, host_path)) return;
  g_second.started = true;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    // A process of its own: none of the first change's open files (its lock
    // above all) stays open in it.
    close(report[0]);
    g_wait_report = dup2(report[1], 3);
    close_range(4, ~0U, 0);
    temp_set_test_hook(nullptr);
    temp_force_named_for_tests(false);
    config_set_lock_wait_hook_for_tests(report_wait);
    g_now += 7;  // a history copy of a second of its own
    _exit(run(g_second.what) == 0 ? 0 : 1);
  }
  close(report[1]);
  g_second.pid = pid;
  // The second change has ended, or waits for this one.
  char c;
  while (read(report[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(report[0]);
}

// An outcome: the final file and the history copies (sorted contents).
struct outcome {
  std::string final_text;
  std::vector<std::string> copies;
  bool operator==(const outcome& o) const {
    return final_text == o.final_text && copies == o.copies;
  }
};

std::string shown(const outcome& o) {
  auto first = [](const std::string& t) {
    return t.substr(0, std::min(t.find_first_of("\r\n"), size_t{24}));
  };
  std::string s = "final '" + first(o.final_text) + "', copies:";
  for (const auto& c : o.copies) s += " '" + first(c) + "'";
  return s;
}

outcome make(const std::string& final_text, std::vector<std::string> copies) {
  std::sort(copies.begin(), copies.end());
  return {final_text, copies};
}

class ChangeRace : public ::testing::Test {
 protected:
  void SetUp() override {
    xr_clock_set_for_test(test_clock);
    clean();
    // The record writer's text of kOld, as it writes it.
    ASSERT_EQ(run({RECORD}), 0);
    record_ = read_file(target());
    clean();
  }
  void TearDown() override {
    temp_set_test_hook(nullptr);
    temp_force_named_for_tests(false);
    xr_clock_set_for_test(nullptr);
    clean();
  }
  static void clean() {
    unlink(target().c_str());
    for (const auto& n : names_in(history_dir())) unlink((history_dir() + "/" + n).c_str());
  }
  std::string record_;
};

TEST_F(ChangeRace, EachChangeActsOnTheFileItJudged) {
  const std::string missing = "<missing>";
  const struct {
    const char* description;
    change first;
    moment at;
    change second;
    std::vector<outcome> serial;  // the first change first, then the other way round
  } cases[] = {
      {"an installation meets an installation", {INSTALL, &kSame}, BEFORE_RENAME,
       {INSTALL, &kMore},
       // The other way round the first is refused: it would remove a disk.
       {make(kMore, {kOld, kSame}), make(kMore, {kOld})}},
      {"a removal meets an installation", {REMOVE}, AFTER_HISTORY_COPY, {INSTALL, &kMore},
       {make(kMore, {kOld}), make(missing, {kOld, kMore})}},
      {"an installation meets a removal", {INSTALL, &kMore}, BEFORE_RENAME, {REMOVE},
       {make(missing, {kOld, kMore}), make(kMore, {kOld})}},
      // The record writer keeps no history copy of what it replaces.
      {"an installation meets the record writer", {INSTALL, &kSame}, BEFORE_RENAME, {RECORD},
       {make(record_, {kOld}), make(kSame, {record_})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    clean();
    write_file(target(), kOld);
    g_second = second_run{};
    g_second.what = c.second;
    g_second.at = c.at;
    temp_set_test_hook(start_second);
    temp_force_named_for_tests(c.at == AFTER_HISTORY_COPY);
    run(c.first);
    temp_set_test_hook(nullptr);
    temp_force_named_for_tests(false);
    ASSERT_TRUE(g_second.started);
    int status = 0;
    ASSERT_EQ(waitpid(g_second.pid, &status, 0), g_second.pid);
    ASSERT_TRUE(WIFEXITED(status));

    std::vector<std::string> copies;
    for (const auto& n : names_in(history_dir())) {
      if (temp_is_random_name(n.c_str(), "cfg_"))
        ADD_FAILURE() << "temporary left in the history folder: " << n;
      else
        copies.push_back(read_file(history_dir() + "/" + n));
    }
    const outcome got = make(read_file(target()), copies);
    EXPECT_TRUE(std::find(c.serial.begin(), c.serial.end(), got) != c.serial.end())
        << shown(got);
    for (const auto& n : names_in(config_dir()))
      EXPECT_FALSE(temp_is_random_name(n.c_str(), "cfg_") ||
                   temp_is_random_name(n.c_str(), std::string(kFs) + ".cfg.tmp"))
          << "temporary left in the config folder: " << n;
  }
}

}  // namespace
