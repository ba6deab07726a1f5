// The client program's main dialog (offscreen) with 1,000 and 10,000
// configured file systems: one refresh command on the GUI thread (the load
// of the configured file systems into the file-system list and the
// redisplay of its rows; the scan it starts runs on its own thread, is not
// timed and finds no name server), against the plain work of showing that
// many rows: the same copy of the configured file systems and a plain list
// control filled with their rows, in the same run. It holds within 5x, and
// its time grows at most 15 times for 10 times the file systems (linear: a
// row and an entry are each found by their name once, not among all the
// others). The configured file systems are read from the mount store once
// per size and handed to each load as a copy: the store's own walk is not
// the dialog's work.
#include <QApplication>
#include <QThread>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cfgdb/bench_root.h"
#include "bench/cfgdb/vol_lists.h"
#include "bench/harness/bench_table.h"
#include "clntcfg_ids.h"
#include "drvlistdlg.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/mntargs.h"
#include "common/startup/root.h"
#include "mountcfg/regval.h"
#include "qt_env.h"

namespace {

using cfgdb_bench::configured_list;
using cfgdb_bench::copy_list;

void fail(const char* what, int status) {
  fprintf(stderr, "%s: status %d\n", what, status);
  exit(1);
}

// No box is expected: one means the run went wrong.
class NoBoxes : public xrqt::Prompter {
 public:
  int show(QWidget*, const QString& caption, const QString& text, unsigned) override {
    fprintf(stderr, "unexpected box \"%s\": %s\n", qPrintable(caption), qPrintable(text));
    exit(1);
  }
};

// A refresh timer that never fires: the benchmark sends the refreshes.
class StillTimer : public ClntTimer {
 public:
  void start(int) override {}
  void stop() override {}
  bool active() const override { return false; }
};

class MemoryState : public ClntStateStore {
 public:
  int read_string(const char*, std::string*, size_t) override { return 2; }
  int write_string(const char*, const std::string&) override { return 0; }
  int read_binary(const char*, void*, size_t) override { return 2; }
  int write_binary(const char*, const void*, size_t) override { return 0; }
};

// The library's calls, but for the configured file systems: a copy of the
// list made for the size, and every status query answered from it.
class PreparedSystem : public ClntSystem {
 public:
  int load_configured(VolList** out) override {
    *out = copy_list(configured);
    return 0;
  }
  VolList* configured = nullptr;
};

// Waits for the dialog's scan thread to end and its completion to be taken.
void settle(CDrvListDlg* dlg) {
  for (int i = 0; i < 100000 && (dlg->scan_busy() || dlg->scan_held()); ++i) {
    QCoreApplication::processEvents();
    QThread::usleep(100);
  }
  if (dlg->scan_busy() || dlg->scan_held()) fail("the scan did not end", 1);
}

// Milliseconds of one refresh command of a dialog that shows the list.
double refresh_ms(CDrvListDlg* dlg, int systems) {
  settle(dlg);
  const double t0 = xrbench::now_seconds();
  dlg->OnCommand(ID_CMD_REFRESH);
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  if (dlg->list()->topLevelItemCount() != systems)
    fail("the dialog's rows", dlg->list()->topLevelItemCount());
  return ms;
}

// Milliseconds of the plain work: the copy of the configured file systems
// and a list control filled with a row for each, sorted by name.
double plain_ms(const VolList* configured, int systems) {
  const double t0 = xrbench::now_seconds();
  VolList* copy = copy_list(configured);
  QTreeWidget list;
  list.setColumnCount(3);
  list.setSortingEnabled(true);
  list.sortByColumn(0, Qt::AscendingOrder);
  QList<QTreeWidgetItem*> rows;
  for (const VolNode* n = copy->first; n; n = n->next)
    rows.append(new QTreeWidgetItem(QStringList{QString::fromLocal8Bit(n->status->name),
                                                QString::fromLocal8Bit(n->status->mntargs->mntpoint),
                                                QStringLiteral("Disconnected")}));
  list.addTopLevelItems(rows);
  VolListFree(&copy);
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  if (list.topLevelItemCount() != systems) fail("the plain rows", list.topLevelItemCount());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  xrbench::ScratchDir dir("cfgdb_drvlist");
  const std::string config = cfgdb_bench::private_root(dir.path());
  // No name server: the port mapper named is one nothing listens on.
  cfgdb_bench::put_file(config + "/fsports", "altpmap 1\n");
  RegWriteString(REGROOT_HKLM, XRFS_PRODUCT_KEY, "FsmPortMapperIp", "127.0.0.1");
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  NoBoxes prompter;
  xrqt::QtChildDialogs dialogs;
  xrqt::DesktopHelpOpener help;
  SystemClock clock;
  StillTimer timer;
  MemoryState state;
  PreparedSystem system;
  ClntCfgEnv env{&prompter, &dialogs, &help, &clock, &timer, &state, &system};

  const std::vector<int> sizes = args.smoke ? std::vector<int>{10, 100} : std::vector<int>{1000, 10000};
  std::vector<double> previous;
  bool holds = true;
  for (int systems : sizes) {
    VolListFree(&system.configured);
    system.configured = configured_list(systems);
    auto dlg = std::make_unique<CDrvListDlg>(env);
    refresh_ms(dlg.get(), systems);  // the rows made: the figures are of their redisplay
    xrbench::Row row{"client main dialog: a refresh at " + std::to_string(systems) +
                         " configured file systems vs their copy and a plain list of their rows",
                     "ms", xrbench::Goal::AtMost, 5.0, {}, {}};
    xrbench::interleave(&row, args.reps, [&] { return refresh_ms(dlg.get(), systems); },
                        [&] { return plain_ms(system.configured, systems); });
    holds = xrbench::print_row(row) && holds;
    if (!previous.empty()) {
      xrbench::Row g{"client main dialog: a refresh at " + std::to_string(systems) +
                         " file systems vs " + std::to_string(systems / 10) +
                         " (10x file systems, linear)",
                     "ms", xrbench::Goal::AtMost, 15.0, row.ours, previous};
      holds = xrbench::print_row(g) && holds;
    }
    previous = row.ours;
    settle(dlg.get());
  }
  VolListFree(&system.configured);
  return 0;
}
