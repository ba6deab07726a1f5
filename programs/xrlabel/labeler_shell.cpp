// The shell's start-up, its hidden main window and the main dialog hand-over.
#include "labeler_shell.h"

#include <QDialog>
#include <QIcon>
#include <QWidget>

#include <cstdlib>

#include "common/startup/libinit.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "programs/qtcommon/help_page.h"
#include "scan_dlg.h"
#include "winsim/errors.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"

namespace {

// A function-local static is made on its first call, so a registrar at namespace scope in another
// file can register before this file's own statics are set up. The wizard uses slot 1; any other
// mode uses slot 0.
LabelerDialogFactory& factory_slot(LabelerMode mode) {
  static LabelerDialogFactory factories[2] = {nullptr, nullptr};
  return factories[mode == LabelerMode::Wizard ? 1 : 0];
}

}  // namespace

void labeler_register_main_dialog(LabelerMode mode, LabelerDialogFactory factory) {
  factory_slot(mode) = factory;
}

LabelerDialogFactory labeler_main_dialog_factory(LabelerMode mode) { return factory_slot(mode); }

LabelerShell::LabelerShell(const LabelerEnv& env, const LabelerStartHooks& hooks)
    : env_(env), hooks_(hooks) {}

LabelerShell::~LabelerShell() {
  // The dialogs go first: their threads are joined before the table they
  // work on is freed.
  delete main_window_;
  main_window_ = nullptr;
  // Closes every device record before the table memory is freed. The request, system-disk, listing
  // and scan vectors are emptied with it, so they never outlive the table they index.
  free_table();
  label_buffers_free(buffers_[0]);
  label_buffers_free(buffers_[1]);
}

void LabelerShell::free_table() {
  for (int i = 0; i < device_count_; ++i) XrClose_Device(&devices_[i]);
  std::free(devices_);
  devices_ = nullptr;
  device_count_ = 0;
  requests_.clear();
  system_disk_.clear();
  listed_.clear();
  scanned_.clear();
}

int LabelerShell::box(QWidget* owner, const QString& text, unsigned type) {
  return env_.prompter->show(owner, caption_, text, type);
}

void LabelerShell::open_help() {
  const std::string page = install_root_ + "\\help\\" + class_name_ + ".htm";
  // Without a help service this counts as a missing page, giving the plain message.
  const int code = env_.help ? env_.help->open(page) : xrqt::HELP_FILE_NOT_FOUND;
  // Any code above 32 counts as opened; lower codes fall through to the error box.
  if (code > 32) return;
  QString text = QStringLiteral("Unable to launch help");
  if (code == xrqt::HELP_NO_ASSOCIATION)
    text += QStringLiteral("\n\n") + QString::fromStdString(xrqt::help_no_viewer_text(page));
  box(nullptr, text, MB_OK | MB_ICONERROR | MB_TOPMOST);
}

bool LabelerShell::start(const std::string& command_line, int* exit_code) {
  *exit_code = 1;
  set_program_name(XRNTLABEL_PROGRAM);
  brand_load();
  caption_ = QString::fromLocal8Bit(BrandName) + QLatin1Char(' ');
  if (hooks_.library_start) hooks_.library_start(XRNTLABEL_PROGRAM);

  install_root_ = get_install_root();
  // This box's title is the brand and a blank only, because the mode part is added after this
  // check.
  if (install_root_.empty()) {
    box(nullptr, QStringLiteral("Unable to determine Halcyra installation directory"),
        MB_OK | MB_ICONERROR);
    return false;
  }
  // The whole command line must match; anything else, empty included, is labeler mode.
  if (command_line == LABELER_WIZARD_ARG) {
    mode_ = LabelerMode::Wizard;
    class_name_ = "xrntsimpcfg";
    caption_ += QStringLiteral("Simple Configuration Setup");
  } else {
    mode_ = LabelerMode::Labeler;
    class_name_ = "xrntlabel";
    caption_ += QStringLiteral("Disk Labeler");
  }
  if (!lib_settings.privileged) {
    box(nullptr,
        QStringLiteral("You have insufficient administrative privileges to run this program!"),
        MB_OK | MB_ICONERROR);
    return false;
  }
  auto alloc = hooks_.alloc_label_buffers ? hooks_.alloc_label_buffers : [] {
    return label_buffers_alloc();
  };
  buffers_[0] = alloc();
  buffers_[1] = alloc();
  // A buffer that was allocated while the other failed stays in buffers_ and is freed by the
  // destructor.
  if (!buffers_[0] || !buffers_[1]) {
    box(nullptr, QStringLiteral("Insufficient memory for label buffers"), MB_OK | MB_ICONERROR);
    return false;
  }

  // The hidden main window: owner of every dialog, anchor of their places.
  main_window_ = new QWidget(nullptr, Qt::Window);
  main_window_->setObjectName(QString::fromStdString(class_name_));
  main_window_->setWindowTitle(caption_);
  if (BrandIcon[0]) {
    std::string icon;
    if (winsim::host_path(BrandIcon, &icon)) main_window_->setWindowIcon(QIcon(QString::fromStdString(icon)));
  }
  // Kept hidden and zero-sized; it only owns the dialogs and anchors their positions.
  main_window_->move(main_window_->pos() + QPoint(100, 100));
  main_window_->resize(0, 0);
  main_window_->hide();

  // The scanning dialog later calls scan_finished or scan_cancelled to continue.
  auto* scan = new ScanDlg(*this, main_window_);
  scan_dialog_ = scan;
  scan->show();
  scan->init_dialog();
  return true;
}

int LabelerShell::finish(int quit_code) {
  // The wizard never sends the refresh, and neither does a run without a name server.
  if (mode_ == LabelerMode::Labeler && env_.name_server) env_.name_server->request_disk_refresh();
  return quit_code;
}

void LabelerShell::destroy_main_window() {
  // The guard makes quit_requested go out once, even when main_dialog_exit and scan_cancelled both
  // arrive here.
  if (ended_) return;
  ended_ = true;
  emit quit_requested(0);
}

void LabelerShell::main_dialog_exit() {
  main_dialog_ = nullptr;
  destroy_main_window();
}

void LabelerShell::scan_finished() {
  if (device_count_ <= 0) {
    destroy_main_window();
    return;
  }
  LabelerDialogFactory factory = labeler_main_dialog_factory(mode_);
  QDialog* dialog = factory ? factory(*this, main_window_) : nullptr;
  if (!dialog) {
    box(nullptr,
        QStringLiteral("Cannot start Label dialog - %1").arg(factory ? static_cast<int>(GetLastError()) : static_cast<int>(ERROR_INVALID_FUNCTION)),
        MB_OK | MB_ICONERROR);
    count_start_error();
    return;
  }
  main_dialog_ = dialog;
  dialog->show();
}

void LabelerShell::scan_cancelled() {
  if (QDialog* dialog = main_dialog_) {
    emit close_main_dialog();
    // A main dialog that did not close itself is closed here.
    if (main_dialog_ == dialog) {
      main_dialog_exit();
      dialog->hide();
    }
    return;
  }
  // With no main dialog, Cancel ends the program.
  destroy_main_window();
}
