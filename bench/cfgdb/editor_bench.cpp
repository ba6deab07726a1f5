// The FSM list editor's dialog (offscreen) on FSM lists of 1,000, 10,000 and
// 100,000 file systems, half of them with a configuration file, and a
// twentieth as many configuration files not listed: one use of the editor
// (open and show the list, the watcher's redisplay, toggle a row, save,
// close). Its time grows at most 12 times for 10 times the file systems.
#include <unistd.h>

#include <QApplication>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/harness/bench_table.h"
#include "fsmlistdlg.h"
#include "resource.h"

namespace {

void put_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    exit(1);
  }
}

// A configuration folder of that many listed file systems; the list's text.
std::string make_folder(const std::string& config, int systems) {
  std::error_code ec;
  std::filesystem::remove_all(config, ec);
  std::filesystem::create_directories(config, ec);
  std::string list;
  char name[32];
  for (int i = 0; i < systems; ++i) {
    snprintf(name, sizeof name, "fs%06d", i);
    list += std::string(name) + " . " + std::to_string(i % 10) + "\r\n";
    if (i % 2 == 0) put_file(config + "/" + name + ".cfg", "");
  }
  for (int i = 0; i < systems / 20; ++i) put_file(config + "/m" + std::to_string(i) + ".cfg", "");
  put_file(config + "/fsmlist", list);
  return list;
}

// Milliseconds of one use of the editor.
double editor_ms() {
  const double t0 = xrbench::now_seconds();
  {
    CXrNtFsmListDlg dlg{FsmListDlgEnv{}};
    dlg.OnCommand(ID_VIEW_REFRESH);
    QTreeWidget* list = dlg.listControl();
    if (list->topLevelItemCount() == 0) {
      fprintf(stderr, "the editor shows no file system\n");
      exit(1);
    }
    list->setCurrentItem(list->topLevelItem(0));
    dlg.OnCommand(ID_ACTION_TOGGLE);
    dlg.OnCommand(ID_FILE_SAVE);
  }
  return (xrbench::now_seconds() - t0) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  xrbench::ScratchDir dir("cfgdb_editor");
  const std::string root = dir.path() + "/root";
  std::error_code ec;
  std::filesystem::create_directories(dir.path() + "/host", ec);
  setenv("XRFSROOT", root.c_str(), 1);
  setenv("XRFS_HOST_DIR", (dir.path() + "/host").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);

  const std::vector<int> sizes =
      args.smoke ? std::vector<int>{10, 100, 1000} : std::vector<int>{1000, 10000, 100000};
  std::vector<double> previous;
  bool holds = true;
  for (int systems : sizes) {
    const std::string list = make_folder(root + "/config", systems);
    if (previous.empty()) editor_ms();  // the first window of the process is no figure
    std::vector<double> ours;
    for (int r = 0; r < args.reps; ++r) {
      put_file(root + "/config/fsmlist", list);  // each use starts from the same list
      ours.push_back(editor_ms());
    }
    if (!previous.empty()) {
      xrbench::Row g{"FSM list editor: open, redisplay, toggle, save at " +
                         std::to_string(systems) + " file systems vs " +
                         std::to_string(systems / 10) + " (10x rows, linear)",
                     "ms", xrbench::Goal::AtMost, 12.0, ours, previous};
      holds = xrbench::print_row(g) && holds;
    }
    previous = ours;
  }
  return 0;
}
