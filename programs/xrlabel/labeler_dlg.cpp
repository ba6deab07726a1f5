// The disk labeler's main dialog: its controls and commands.
#include "labeler_dlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>

#include "common/startup/root.h"
#include "device_list.h"
#include "disks/labelbuild.h"
#include "labeler_shell.h"
#include "probe_dlg.h"
#include "winsim/msgbox.h"

namespace {

QDialog* make_labeler_dialog(LabelerShell& shell, QWidget* owner) {
  auto* dialog = new LabelerDlg(shell, owner);
  dialog->init_dialog();
  return dialog;
}

// This is a namespace-scope object, so the factory is registered for Labeler mode during static
// initialization, before main runs.
LabelerDialogRegistrar registrar(LabelerMode::Labeler, &make_labeler_dialog);

QPushButton* button(QWidget* parent, int id, const QString& text) {
  auto* b = new QPushButton(text, parent);
  // For example, id 1002 gives the object name "c1002".
  b->setObjectName(QStringLiteral("c%1").arg(id));
  // With auto-default off, Enter triggers only the Label button, which is made the default below.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

LabelerDlg::LabelerDlg(LabelerShell& shell, QWidget* owner) : QDialog(owner), shell_(shell) {
  setObjectName(QStringLiteral("d107"));
  setWindowTitle(QStringLiteral("Halcyra File System Disk Labeler"));
  setModal(false);

  list_ = new DeviceList({QStringLiteral("Device Name"), QStringLiteral("Volume Type"),
                          QStringLiteral("Drive Letter"), QStringLiteral("Disk Label"),
                          QStringLiteral("Sector Size"), QStringLiteral("Maximum Sectors"),
                          QStringLiteral("Configured Sectors")},
                         {}, this);
  list_->setObjectName(QStringLiteral("c1000"));

  auto* clear = button(this, 1011, QStringLiteral("&Clear Selections"));
  label_button_ = button(this, 1002, QStringLiteral("&Label"));
  label_button_->setDefault(true);
  auto* unlabel = button(this, 1005, QStringLiteral("&UnLabel"));
  auto* exit = button(this, 1003, QStringLiteral("&Exit"));
  auto* probe = button(this, 1055, QStringLiteral("&Probe Disk(s)"));
  auto* help = button(this, 1004, QStringLiteral("&Help"));
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("c1056"));

  connect(clear, &QPushButton::clicked, this, [this] { LabelerShell::clear_selection(list_); });
  connect(label_button_, &QPushButton::clicked, this, &LabelerDlg::label_command);
  connect(unlabel, &QPushButton::clicked, this, &LabelerDlg::unlabel_command);
  connect(exit, &QPushButton::clicked, this, &LabelerDlg::exit_command);
  connect(probe, &QPushButton::clicked, this, &LabelerDlg::probe_command);
  connect(help, &QPushButton::clicked, this, &LabelerDlg::help_command);
  // The shell's close request goes through the same exit path as the Exit button.
  connect(&shell_, &LabelerShell::close_main_dialog, this, &LabelerDlg::exit_command);

  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {clear, label_button_, unlabel, probe, help, exit}) buttons->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Select which disk drives to label"), this));
  layout->addWidget(list_, 1);
  layout->addWidget(status_);
  layout->addLayout(buttons);
  // The list fill widens the dialog to its columns.
  resize(600, 360);
}

LabelerDlg::~LabelerDlg() {
  // The probe thread reads and moves probe_offset_: it is stopped and joined
  // while this dialog's members still live.
  if (probe_) {
    // The shell's pointer to the probe dialog is cleared before that dialog is deleted.
    shell_.set_probe_dialog(nullptr);
    delete probe_;
    probe_ = nullptr;
  }
}

void LabelerDlg::init_dialog() {
  setWindowTitle(shell_.caption());
  if (QWidget* main = shell_.main_window()) move(main->pos());
  shell_.fill_device_list(list_);
}

void LabelerDlg::exit_command() {
  // main_dialog_exit() is only called when this dialog is the shell's current main dialog.
  if (shell_.main_dialog() == this) shell_.main_dialog_exit();
  if (probe_) probe_->stop();
  done(LABELER_CMD_CLOSE_MAIN);
}

void LabelerDlg::help_command() { shell_.open_help(); }

void LabelerDlg::probe_command() {
  // One probe at a time: the run flag and the probe offset are shared.
  if (probe_ && probe_->running()) return;
  if (probe_) {
    shell_.set_probe_dialog(nullptr);
    delete probe_;
    probe_ = nullptr;
  }
  // The offset is passed by pointer, so every new probe dialog starts from where the last one left
  // it.
  probe_ = new ProbeDlg(shell_, list_, &probe_offset_, this);
  shell_.set_probe_dialog(probe_);
  connect(probe_, &ProbeDlg::probe_done, this, [this] { label_button_->setFocus(); });
  probe_->show();
  probe_->init_dialog();
}

void LabelerDlg::label_command() { run_command(Run::Label); }
void LabelerDlg::unlabel_command() { run_command(Run::UnLabel); }

void LabelerDlg::deselect(int row) {
  list_->set_selected(row, false);
}

void LabelerDlg::run_command(Run what) {
  if (busy_) return;
  std::vector<int> rows;
  switch (LabelerShell::read_selection(list_, &rows)) {
    case SelectionRead::TooMany:
      // A run with too many or no selected rows ends after the box and never reaches the
      // confirmation.
      shell_.box(nullptr, QStringLiteral("Too many items selected."), MB_OK | MB_ICONERROR);
      return;
    case SelectionRead::None:
      shell_.box(nullptr, QStringLiteral("No disk devices selected."), MB_OK | MB_ICONERROR);
      return;
    case SelectionRead::Ok:
      break;
  }
  // One system-disk row refuses the whole run, before any confirmation is asked.
  for (int r : rows) {
    if (shell_.system_disk(r)) {
      shell_.box(nullptr, QStringLiteral("Use of the Operating System Disk is prohibited!"),
                 MB_OK | MB_ICONERROR);
      return;
    }
  }
  const QString brand = QString::fromLocal8Bit(BrandName);
  const QString question =
      what == Run::Label
          ? QStringLiteral("This program will over-write volume label(s) on the\ndevices specified "
                           "in the selection list.\n\nAfter labeling them, the devices will only be "
                           "usable by the\n%1 File System.\n\nThis procedure cannot be UNDONE!")
          : QStringLiteral("This program will over-write volume label(s) on the\ndevices specified "
                           "in the selection list.\n\nAfter labeling them, the devices will no "
                           "longer be usable by the\n%1 File System.\n\nThis procedure cannot be "
                           "UNDONE!");
  // Any answer other than IDOK, including closing the box, ends the run with nothing written.
  if (shell_.box(nullptr, question.arg(brand), MB_OKCANCEL | MB_ICONWARNING | MB_TOPMOST) != IDOK)
    return;

  // busy_ stays set for the whole loop, so a command re-entered from a message box's event loop
  // returns at once.
  busy_ = true;
  int warnings = 0;
  for (int r : rows) {
    // Selected rows past the device table are skipped.
    if (r >= shell_.device_count()) continue;
    int result = what == Run::Label ? label_one_device(r, &warnings) : unlabel_one_device(r);
    // Only result 1029 stops the run and clears every selection. Any other result goes on to the
    // next row.
    if (result == 1029) {
      LabelerShell::clear_selection(list_);
      break;
    }
  }
  // Warnings gathered across all labeled devices are reported once, and only for Label runs.
  if (what == Run::Label && warnings) {
    char* text = nullptr;
    XrLabelGlobalWarnings(warnings, &text);
    if (text) {
      size_t n = std::strlen(text);
      while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
      shell_.box(nullptr, QString::fromLocal8Bit(text), MB_OK | MB_ICONWARNING);
      std::free(text);
    }
  }
  busy_ = false;
  label_button_->setFocus();
}
