// The labeler's two modes as the demo drives them: the disk labeler labels
// one path of each LUN (the other paths show the label too), probes a disk
// and exits (which asks the name server to rescan); the wizard configures
// and creates a file system on the labelled disks.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTreeWidget>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/startup/root.h"
#include "config_hook.h"
#include "device_list.h"
#include "labeler_shell.h"
#include "make_label_dlg.h"
#include "qt_env.h"
#include "support/demo/hand.h"
#include "support/demo/steps.h"
#include "wizard_dialog.h"

namespace demo {

namespace {

// The program's environment, as main makes it, with the checked help opener
// (the page must exist; no viewer is started).
struct LabelerRun {
  explicit LabelerRun(Hand& hand) : help(hand) {
    env = program.env();
    env.help = &help;
    labeler_install_config_hook();
  }

  LabelerProgram program;
  CheckedHelpOpener help;
  LabelerEnv env;
};

// Starts the shell and waits for the main dialog; null (after a failure)
// when it did not come.
QDialog* start_shell(Hand& hand, LabelerShell& shell, const std::string& line, bool* ended) {
  QObject::connect(&shell, &LabelerShell::quit_requested, [ended](int) { *ended = true; });
  qApp->setQuitOnLastWindowClosed(false);
  int code = 1;
  if (!shell.start(line, &code)) {
    hand.fail(QStringLiteral("the program ended at start with %1").arg(code));
    return nullptr;
  }
  if (shell.scan_dialog() && shell.scan_dialog()->isVisible()) hand.shot(shell.scan_dialog(), "scanning");
  if (!hand.wait([&] { return shell.main_dialog() && shell.main_dialog()->isVisible(); })) {
    hand.fail(QStringLiteral("the main dialog did not come after the disk scan"));
    return nullptr;
  }
  hand.settle();
  return shell.main_dialog();
}

// One row per LUN: the first path of each (same serial and inquiry text).
std::vector<int> one_path_per_lun(LabelerShell& shell) {
  std::set<std::string> seen;
  std::vector<int> rows;
  for (int i = 0; i < shell.device_count(); ++i) {
    const dvhinfo& d = shell.devices()[i];
    if (seen.insert(std::string(d.serial) + "|" + d.inquiry).second) rows.push_back(i);
  }
  return rows;
}

QString column(DeviceList* list, int row, int col) {
  return list->topLevelItem(row) ? list->topLevelItem(row)->text(col) : QString();
}

void select_rows(Hand& hand, DeviceList* list, const std::vector<int>& rows) {
  LabelerShell::clear_selection(list);
  for (int r : rows) hand.click_item(list, list->topLevelItem(r));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int labeler_step(Hand& hand) {
  LabelerRun run(hand);
  LabelerShell shell(run.env, LabelerProgram::hooks());
  bool ended = false;
  QDialog* dialog = start_shell(hand, shell, "", &ended);
  if (!dialog) return 1;
  auto* list = Hand::control<DeviceList>(dialog, 1000);
  if (!hand.check(list && list->count() > 0,
                  QStringLiteral("the disk scan lists %1 disk paths").arg(list ? list->count() : 0)))
    return 1;
  hand.shot(dialog, "disk-labeler");

  // Label one path of each LUN with the proposed name.
  const std::vector<int> rows = one_path_per_lun(shell);
  select_rows(hand, list, rows);
  hand.expect_box("label-question", "This program will over-write volume label(s)", QMessageBox::Ok);
  for (size_t i = 0; i < rows.size(); ++i)
    hand.expect_dialog(i == 0 ? "make-a-label" : "", "d106", [](QWidget* w) {
      if (auto* b = Hand::control<QAbstractButton>(w, MAKE_LABEL_CREATE)) b->click();
    });
  // The disk library's warnings about the labels written (a warning box).
  Hand::Expect warnings;
  warnings.name = "label-warnings";
  warnings.optional = true;
  warnings.match = [](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    return box && box->icon() == QMessageBox::Warning;
  };
  warnings.answer = [](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); };
  hand.expect(warnings);
  hand.run("Label", [&] { hand.click(dialog, 1002); });

  QStringList labelled;
  for (int r = 0; r < list->count(); ++r) {
    const QString label = column(list, r, 3);
    if (label.isEmpty()) {
      hand.fail(QStringLiteral("%1 shows no label after Label").arg(column(list, r, 0)));
      continue;
    }
    labelled << QStringLiteral("%1=%2").arg(column(list, r, 0), label);
  }
  hand.check(labelled.size() == list->count(),
             QStringLiteral("labelled %1 LUNs through %2 paths (%3)")
                 .arg(rows.size())
                 .arg(list->count())
                 .arg(labelled.join(QStringLiteral(", "))));
  hand.shot(dialog, "labelled");

  // Probe the first disk for a moment, then stop.
  select_rows(hand, list, {rows.front()});
  hand.click(dialog, 1055);
  QWidget* probe = nullptr;
  if (hand.wait([&] { return (probe = shell.probe_dialog()) && probe->isVisible(); })) {
    hand.settle(1200);
    hand.shot(probe, "probe");
    hand.click(probe, 1058);
    hand.check(hand.wait([&] { return !probe->isVisible(); }), "Probe Disk(s) reads and stops");
  } else {
    hand.fail("Probe Disk(s) opened no dialog");
  }

  hand.click(dialog, 1004);
  hand.click(dialog, 1003);
  hand.check(hand.wait([&] { return ended; }), "Exit ends the labeler");
  // The name server is asked to rescan its disks.
  shell.finish(0);
  return hand.failures() ? 1 : 0;
}

int wizard_step(Hand& hand, const std::string& fs_name) {
  LabelerRun run(hand);
  LabelerShell shell(run.env, LabelerProgram::hooks());
  bool ended = false;
  QDialog* dialog = start_shell(hand, shell, LABELER_WIZARD_ARG, &ended);
  if (!dialog) return 1;
  auto* list = Hand::control<DeviceList>(dialog, IDC_WIZ_LIST);
  if (!hand.check(list && list->count() > 0,
                  QStringLiteral("the wizard lists %1 disk paths").arg(list ? list->count() : 0)))
    return 1;

  // Each labelled LUN once.
  std::vector<int> rows;
  std::set<QString> labels;
  for (int r = 0; r < list->count(); ++r) {
    const QString label = column(list, r, 3);
    if (!label.isEmpty() && labels.insert(label).second) rows.push_back(r);
  }
  if (!hand.check(!rows.empty(), QStringLiteral("labelled disks to use: %1")
                                     .arg(QStringList(labels.begin(), labels.end()).join(", "))))
    return 1;
  select_rows(hand, list, rows);
  hand.type(dialog, IDC_WIZ_NAME, QString::fromStdString(fs_name));
  hand.shot(dialog, "simple-configuration");

  const QString done = QStringLiteral("File system '%1' configuration complete.")
                           .arg(QString::fromStdString(fs_name));
  hand.expect_box("configuration-complete", done, QMessageBox::Ok);
  const bool configured = hand.run("Configure", [&] { hand.click(dialog, IDC_WIZ_CONFIGURE); }, 90000);
  hand.check(configured, QStringLiteral("Configure: \"%1\"").arg(hand.last_box_text()));

  const std::string root = install_root();
  const std::string cfg = read_file(root + "/config/" + fs_name + ".cfg");
  hand.check(cfg.find("[StripeGroup Generic]") != std::string::npos,
             QStringLiteral("config/%1.cfg written with stripe group Generic and %2 disks")
                 .arg(QString::fromStdString(fs_name))
                 .arg(rows.size()));
  hand.check(read_file(root + "/debug/xrmkfs.log").find(fs_name + " 0") != std::string::npos,
             "xrmkfs made the file system (debug/xrmkfs.log)");
  std::istringstream fsmlist(read_file(root + "/config/fsmlist"));
  bool listed = false;
  for (std::string line; std::getline(fsmlist, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == fs_name) listed = true;
  }
  hand.check(listed, QStringLiteral("config/fsmlist lists %1 (priority 0)").arg(QString::fromStdString(fs_name)));

  hand.click(dialog, IDC_WIZ_HELP);
  hand.click(dialog, IDC_WIZ_EXIT);
  hand.check(hand.wait([&] { return ended; }), "Exit ends the wizard");
  return hand.failures() ? 1 : 0;
}

}  // namespace demo
