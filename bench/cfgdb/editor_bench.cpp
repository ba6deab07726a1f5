// The FSM list editor's dialog (offscreen) on FSM lists of 1,000, 10,000 and
// 100,000 file systems, half of them with a configuration file, and a
// twentieth as many configuration files not listed: a redisplay (the
// watcher's Refresh right after the dialog opened and showed the list)
// against the plain work any redisplay must do, in the same run: a lookup of
// each listed name's configuration file, the folder listed with a lookup of
// each entry, the names sorted. It holds within 3x, and the redisplay's time
// grows at most 15 times for 10 times the file systems (the sort's n log n
// and no more). And a burst of 200 changes in the configuration folder (200
// new configuration files, each a notification of the watcher) on a list of
// 10,000 file systems, against one redisplay after the same change: the
// notifications make one redisplay or two, within 3x of one.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/cfgdb/bench_root.h"
#include "bench/harness/bench_table.h"
#include "fsmlistdlg.h"
#include "resource.h"

namespace {

using cfgdb_bench::put_file;

std::string name_of(int i) {
  char name[32];
  snprintf(name, sizeof name, "fs%06d", i);
  return name;
}

// A configuration folder of that many listed file systems.
void make_folder(const std::string& config, int systems) {
  std::error_code ec;
  std::filesystem::remove_all(config, ec);
  std::filesystem::create_directories(config, ec);
  std::string list;
  for (int i = 0; i < systems; ++i) {
    list += name_of(i) + " . " + std::to_string(i % 10) + "\r\n";
    if (i % 2 == 0) put_file(config + "/" + name_of(i) + ".cfg", "");
  }
  for (int i = 0; i < systems / 20; ++i) put_file(config + "/m" + std::to_string(i) + ".cfg", "");
  put_file(config + "/fsmlist", list);
}

// Milliseconds of one redisplay of a dialog that has just shown the list.
double redisplay_ms(int systems) {
  auto dlg = std::make_unique<CXrNtFsmListDlg>(FsmListDlgEnv{});
  const double t0 = xrbench::now_seconds();
  dlg->OnCommand(ID_VIEW_REFRESH);
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  if (dlg->listControl()->topLevelItemCount() != systems + systems / 20) {
    fprintf(stderr, "the editor shows %d rows\n", dlg->listControl()->topLevelItemCount());
    exit(1);
  }
  return ms;
}

// A watcher without a thread: the benchmark sends its notifications.
class BurstWatcher : public FsmFolderWatcher {
 public:
  int start(const std::string&) override { return 0; }
  bool running() const override { return false; }
  bool stop(int) override { return true; }
  // As many notifications as a worker that woke once per change would send.
  void burst(int changes) {
    for (int i = 0; i < changes; ++i) emit changed();
  }
};

// Milliseconds until a dialog showing the list has taken a burst of that many
// new configuration files, one notification each, and shows them all; or,
// for the anchor, one redisplay after the same change.
double burst_ms(CXrNtFsmListDlg* dlg, BurstWatcher* watcher, const std::string& config,
                int changes, bool notified) {
  static int round = 0;
  ++round;
  const int before = dlg->listControl()->topLevelItemCount();
  for (int i = 0; i < changes; ++i)
    put_file(config + "/b" + std::to_string(round) + "_" + std::to_string(i) + ".cfg", "");
  const double t0 = xrbench::now_seconds();
  if (notified) {
    watcher->burst(changes);
    // Every notification was queued before this: two passes deliver them
    // and what they posted in turn.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
  } else {
    dlg->OnCommand(ID_VIEW_REFRESH);
  }
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  if (dlg->listControl()->topLevelItemCount() != before + changes) {
    fprintf(stderr, "the editor shows %d rows after the burst\n",
            dlg->listControl()->topLevelItemCount());
    exit(1);
  }
  return ms;
}

// Milliseconds of the plain work: a lookup per listed name, the folder
// listed with a lookup per entry, the names sorted as the rows are.
double plain_ms(const std::string& config, int systems) {
  const double t0 = xrbench::now_seconds();
  std::vector<std::string> names;
  struct stat st;
  int found = 0;
  for (int i = 0; i < systems; ++i) {
    names.push_back(name_of(i));
    found += stat((config + "/" + names.back() + ".cfg").c_str(), &st) == 0 ? 1 : 0;
  }
  DIR* dir = opendir(config.c_str());
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    std::string n = e->d_name;
    if (stat((config + "/" + n).c_str(), &st) == 0 && n.size() > 4 &&
        n.compare(n.size() - 4, 4, ".cfg") == 0 && n[0] == 'm')
      names.push_back(n.substr(0, n.size() - 4));
  }
  if (dir) closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    int c = strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
  });
  if (found != (systems + 1) / 2 || names.size() != size_t(systems + systems / 20)) {
    fprintf(stderr, "the plain work found %d files and %zu names\n", found, names.size());
    exit(1);
  }
  return (xrbench::now_seconds() - t0) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  xrbench::ScratchDir dir("cfgdb_editor");
  const std::string config = cfgdb_bench::private_root(dir.path());
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);

  const std::vector<int> sizes =
      args.smoke ? std::vector<int>{10, 100, 1000} : std::vector<int>{1000, 10000, 100000};
  std::vector<xrbench::Row> growth;
  std::vector<double> previous;
  bool holds = true;
  for (int systems : sizes) {
    make_folder(config, systems);
    if (previous.empty()) redisplay_ms(systems);  // the first window of the process is no figure
    xrbench::Row row{"FSM list editor redisplay: " + std::to_string(systems) +
                         " file systems vs the plain lookups, listing and sort",
                     "ms", xrbench::Goal::AtMost, 3.0, {}, {}};
    xrbench::interleave(&row, args.reps, [&] { return redisplay_ms(systems); },
                        [&] { return plain_ms(config, systems); });
    holds = xrbench::print_row(row) && holds;
    if (!previous.empty())
      growth.push_back(xrbench::Row{"FSM list editor redisplay at " + std::to_string(systems) +
                                        " file systems vs " + std::to_string(systems / 10) +
                                        " (10x rows, n log n)",
                                    "ms", xrbench::Goal::AtMost, 15.0, row.ours, previous});
    previous = row.ours;
  }
  for (const xrbench::Row& g : growth) holds = xrbench::print_row(g) && holds;

  const int burst_rows = args.smoke ? 100 : 10000;
  const int changes = args.smoke ? 20 : 200;
  make_folder(config, burst_rows);
  BurstWatcher watcher;
  FsmListDlgEnv env;
  env.watcher = &watcher;
  auto dlg = std::make_unique<CXrNtFsmListDlg>(env);
  xrbench::Row burst{"FSM list editor: a burst of " + std::to_string(changes) +
                         " folder changes on " + std::to_string(burst_rows) +
                         " file systems vs one redisplay",
                     "ms", xrbench::Goal::AtMost, 3.0, {}, {}};
  xrbench::interleave(&burst, args.reps,
                      [&] { return burst_ms(dlg.get(), &watcher, config, changes, true); },
                      [&] { return burst_ms(dlg.get(), &watcher, config, changes, false); });
  holds = xrbench::print_row(burst) && holds;
  return 0;
}
