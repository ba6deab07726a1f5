// The client program's name servers dialog (offscreen) on fsnameservers
// files of 1,000, 10,000 and 100,000 entries: one use of the dialog (open
// and fill the list, add an entry, move one up, remove one, each of which
// fills the list again). Its time grows at most 12 times for 10 times the
// entries.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/cfgdb/bench_root.h"
#include "bench/harness/bench_table.h"
#include "nmsrvrsdlg.h"

namespace {

using cfgdb_bench::put_file;

// No box is expected: one means the run went wrong.
class NoBoxes : public xrqt::Prompter {
 public:
  int show(QWidget*, const QString& caption, const QString& text, unsigned) override {
    fprintf(stderr, "unexpected box \"%s\": %s\n", qPrintable(caption), qPrintable(text));
    exit(1);
  }
};

// Milliseconds of one use of the dialog.
double dialog_ms(const ClntCfgEnv& env, int entries) {
  const double t0 = xrbench::now_seconds();
  {
    CNmSrvrsDlg dlg(env);
    if (dlg.list()->count() != entries) {
      fprintf(stderr, "the dialog lists %d entries of %d\n", dlg.list()->count(), entries);
      exit(1);
    }
    dlg.edit()->setText(QStringLiteral("added.example"));
    dlg.OnAddServer();
    dlg.list()->setCurrentRow(entries / 2);
    dlg.OnMoveServerUp();
    dlg.list()->setCurrentRow(entries / 3);
    dlg.OnRemoveServer();
  }
  return (xrbench::now_seconds() - t0) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  xrbench::ScratchDir dir("cfgdb_nameservers");
  const std::string config = cfgdb_bench::private_root(dir.path());
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  NoBoxes prompter;
  ClntSystem system;
  ClntCfgEnv env;
  env.prompter = &prompter;
  env.system = &system;

  const std::vector<int> sizes =
      args.smoke ? std::vector<int>{10, 100, 1000} : std::vector<int>{1000, 10000, 100000};
  std::vector<double> previous;
  bool holds = true;
  for (int entries : sizes) {
    std::string text;
    for (int i = 0; i < entries; ++i) text += "ns" + std::to_string(i) + ".example\r\n";
    put_file(config + "/fsnameservers", text);
    if (previous.empty()) dialog_ms(env, entries);  // the first window of the process is no figure
    std::vector<double> ours;
    for (int r = 0; r < args.reps; ++r) ours.push_back(dialog_ms(env, entries));
    if (!previous.empty()) {
      xrbench::Row g{"name servers dialog: open, add, move, remove at " + std::to_string(entries) +
                         " entries vs " + std::to_string(entries / 10) +
                         " (10x entries, linear)",
                     "ms", xrbench::Goal::AtMost, 12.0, ours, previous};
      holds = xrbench::print_row(g) && holds;
    }
    previous = ours;
  }
  return 0;
}
