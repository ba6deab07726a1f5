// The client configuration program as the demo drives it: its refresh scan
// lists the new file system, Map Drive maps it to a drive letter and mounts
// it, and the mount record is read back from the registry; its other
// dialogs and Help are opened too.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <QTreeWidget>

#include "clntapp.h"
#include "clntcfg_ids.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mntargs_sheet.h"
#include "qt_env.h"
#include "support/demo/hand.h"
#include "support/demo/steps.h"
#include "winsim/regtext.h"

namespace demo {

namespace {

// Controls of the Mount Point page.
constexpr int kDrives = 1110, kToDrive = 1111;

QWidget* find_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == QStringLiteral("c%1").arg(IDD_DRVLIST)) return w;
  return nullptr;
}

QTreeWidgetItem* row_named(QTreeWidget* list, const QString& name) {
  for (int i = 0; list && i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(0) == name) return list->topLevelItem(i);
  return nullptr;
}

// The mount record read back: the values of its registry key (the options
// that differ from the defaults, the mount point, the name) as
// Name=value, and the record the mount library reads from them.
QString read_back(const QString& key, QString* mount_point) {
  std::string text;
  const std::string shown = std::string("HKLM\\") + FSTAB_KEY + "\\" + key.toStdString();
  if (winsim::regtext_dump(shown, &text) != 0) return {};
  QStringList values;
  const QStringList lines = QString::fromStdString(text).split(QLatin1Char('\n'));
  for (int i = 1; i < lines.size() && !lines[i].isEmpty(); ++i) {
    QString line = lines[i];
    if (line.contains(QStringLiteral("REG_BINARY"))) continue;
    line.remove(QLatin1Char('"'));
    line.replace(QRegularExpression(QStringLiteral("=REG_[A-Z_]+:")), QStringLiteral("="));
    values << line;
  }
  MntArgs* record = nullptr;
  if (FstabReadMntArgs(key.toLatin1().constData(), &record) == 0 && record) {
    *mount_point = QString::fromLatin1(record->mntpoint);
    MntArgsFree(&record);
  }
  return values.join(QStringLiteral(", "));
}

void script(Hand& hand, const QString& fs, const QString& drive) {
  QWidget* dialog = nullptr;
  if (!hand.wait([&] { return (dialog = find_dialog()) != nullptr; })) {
    hand.fail("the Client Configuration dialog did not open");
    return;
  }
  hand.own(dialog);
  auto* list = Hand::control<QTreeWidget>(dialog, IDC_FSLIST);
  QTreeWidgetItem* row = nullptr;
  hand.wait([&] { return (row = row_named(list, fs)) != nullptr; });
  if (!hand.check(row != nullptr, QStringLiteral("the refresh scan lists %1 (%2)")
                                      .arg(fs, row ? row->text(2) : QStringLiteral("not listed"))))
    return;
  hand.click_item(list, row);
  hand.shot(dialog, "client-configuration");
  hand.show_menu(dialog, QStringLiteral("Tools"), "tools-menu");

  // Global Options: a new logging level, which restarts the client's
  // services (the client driver among them; its performance extensions are
  // registered on the way).
  hand.expect_dialog("global-options", QStringLiteral("c%1").arg(IDD_GLOBALOPTS), [&hand](QWidget* w) {
    for (int id = IDC_GO_CRITICAL; id <= IDC_GO_DEBUG; ++id) {
      auto* radio = Hand::control<QRadioButton>(w, id);
      if (radio && !radio->isChecked()) {
        hand.click(w, id);
        break;
      }
    }
    hand.click(w, IDC_GO_OK);
  });
  hand.expect_box("restart-question", QStringLiteral("Changes will require services to restart."),
                  QMessageBox::Yes);
  hand.check(hand.run("Global Options", [&] { hand.trigger(dialog, ID_CMD_GLOBAL_OPTIONS); }, 60000),
             "Global Options: the logging level saved, the client's services restarted");

  // Map Drive: the drive letter on the Mount Point page, every page looked
  // at, OK, and the mount confirmed.
  Hand::Expect sheet;
  sheet.name = "";
  sheet.match = [](QWidget* w) { return qobject_cast<CMntArgsEditDlg*>(w) != nullptr; };
  sheet.answer = [&hand, drive](QWidget* w) {
    hand.click(w, kToDrive);
    auto* drives = Hand::control<QTreeWidget>(w, kDrives);
    hand.wait([&] { return drives && drives->topLevelItemCount() > 0; });
    QTreeWidgetItem* letter = row_named(drives, drive);
    if (!letter) {
      hand.fail(QStringLiteral("the Mount Point page offers no drive %1").arg(drive));
      Hand::control<QAbstractButton>(w, xrqt::SHEET_CANCEL)->click();
      return;
    }
    hand.click_item(drives, letter);
    hand.shot_pages(w, "mount-properties");
    Hand::control<QAbstractButton>(w, xrqt::SHEET_OK)->click();
  };
  hand.expect(sheet);
  hand.expect_box("mount-question", QStringLiteral("Are you sure you want to mount:"), QMessageBox::Yes);
  hand.run("Map Drive", [&] { hand.trigger(dialog, ID_CMD_MAP); }, 60000);

  hand.wait([&] {
    row = row_named(list, fs);
    return row && row->text(2) == QStringLiteral("Mounted") && row->text(1).startsWith(drive);
  });
  hand.check(row && row->text(2) == QStringLiteral("Mounted"),
             QStringLiteral("%1 mounted on %2 (%3)")
                 .arg(fs, row ? row->text(1) : QString(), row ? row->text(2) : QStringLiteral("gone")));
  FsStatus* status = nullptr;
  if (FsStatusQuery(fs.toLatin1().constData(), &status) == 0 && status) {
    hand.check(status->volume[0] != '\0', QStringLiteral("volume %1").arg(QString::fromLatin1(status->volume)));
    FsStatusFree(&status);
  }
  QString mount_point;
  const QString options = read_back(drive.toUpper(), &mount_point);
  hand.check(!options.isEmpty() && mount_point == drive.toUpper(),
             QStringLiteral("registry Fstab\\%1: %2").arg(drive.toUpper(), options),
             QStringLiteral("the mount library reads the mount point \"%1\"").arg(mount_point));
  hand.shot(dialog, "mounted");

  // The other dialogs, looked at and left without a change.
  hand.expect_dialog("name-servers", QStringLiteral("c%1").arg(IDD_NAMESERVERS), [](QWidget* w) {
    Hand::control<QAbstractButton>(w, IDC_NS_CANCEL)->click();
  });
  hand.run("Configure Name Servers", [&] { hand.trigger(dialog, ID_CMD_NAMESERVERS); });
  hand.expect_dialog("about", QStringLiteral("c%1").arg(IDD_ABOUT), [](QWidget* w) {
    Hand::control<QAbstractButton>(w, 1)->click();
  });
  hand.run("About", [&] { hand.trigger(dialog, ID_CMD_ABOUT); });
  hand.trigger(dialog, ID_CMD_HELP_INDEX);
  hand.trigger(dialog, ID_CMD_EXIT);
}

}  // namespace

int client_step(Hand& hand, const std::string& fs_name, const std::string& drive) {
  ClntProgram program;
  CheckedHelpOpener help(hand);
  ClntCfgEnv env = program.env();
  env.help = &help;
  CXrNtClntApp app(env, clntapp_default_hooks());
  if (!hand.check(app.exit_code() == 0, "the start-up checks pass",
                  QStringLiteral("the program ends with %1").arg(app.exit_code())))
    return 1;
  // The script runs inside the dialog's own event loop.
  bool ran = false;
  QTimer::singleShot(0, [&] {
    script(hand, QString::fromStdString(fs_name), QString::fromStdString(drive));
    ran = true;
    if (QWidget* left = find_dialog()) {
      hand.fail("the dialog is still open after File, Exit");
      left->close();
    }
  });
  app.InitInstance();
  hand.check(ran && !find_dialog(), "File, Exit ends the program");
  return hand.failures() ? 1 : 0;
}

}  // namespace demo
