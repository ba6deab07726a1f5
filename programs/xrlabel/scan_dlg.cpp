// The scanning dialog and its thread.
#include "scan_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "labeler_shell.h"
#include "winsim/msgbox.h"

ScanDlg::ScanDlg(LabelerShell& shell, QWidget* owner) : QDialog(owner), shell_(shell) {
  setObjectName(QStringLiteral("d103"));
  // The resource's title, "Halcyra File System - Scanning Disk Devices", is
  // replaced by the caption before the dialog shows.
  setWindowTitle(shell.caption());
  // Non-modal, so the GUI thread keeps handling the scan thread's queued progress calls and the
  // Cancel button.
  setModal(false);
  device_ = new QLabel(this);
  device_->setObjectName(QStringLiteral("c1014"));
  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("c1013"));
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  percent_ = new QLabel(this);
  percent_->setObjectName(QStringLiteral("c1015"));
  cancel_ = new QPushButton(QStringLiteral("&Cancel"), this);
  cancel_->setObjectName(QStringLiteral("c1012"));
  cancel_->setDefault(true);
  connect(cancel_, &QPushButton::clicked, this, &ScanDlg::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(device_);
  auto* row = new QHBoxLayout;
  row->addWidget(bar_, 1);
  row->addWidget(percent_);
  layout->addLayout(row);
  layout->addWidget(cancel_, 0, Qt::AlignHCenter);
  resize(360, 120);
}

ScanDlg::~ScanDlg() {
  cancelled_ = true;
  join();
}

void ScanDlg::join() {
  if (thread_.joinable()) thread_.join();
}

void ScanDlg::init_dialog() {
  setWindowTitle(shell_.caption());
  shell_.build_drive_letter_map();
  shell_.build_device_table();
  // With no devices, the dialog closes through the same cancel path as the Cancel button, and no
  // thread is started.
  if (shell_.device_count() <= 0) {
    shell_.box(nullptr, QStringLiteral("There are no physical devices to scan!"),
               MB_OK | MB_ICONERROR | MB_TOPMOST);
    close_steps();
    return;
  }
  if (QWidget* main = shell_.main_window()) move(main->pos() + QPoint(80, 100));

  const int count = shell_.device_count();
  thread_ = std::thread([this, count] {
    // cancelled_ is checked before each device, so cancelling stops the scan after the device in
    // progress.
    for (int i = 0; i < count && !cancelled_; ++i) {
      shell_.apply_drive_map(i);
      const QString name = QString::fromLocal8Bit(shell_.devices()[i].devname);
      QMetaObject::invokeMethod(this, [this, name, i] { show_progress(name, i); },
                                Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(this, [this] { scan_done(); }, Qt::QueuedConnection);
  });
}

void ScanDlg::show_progress(const QString& device, int i) {
  const int count = shell_.device_count();
  // The bar shows the share of devices started, so with 4 devices it shows 0, 25, 50 and 75. The
  // dialog closes on scan_done without the bar reaching 100.
  const int p = count > 0 ? i * 100 / count : 0;
  bar_->setValue(p);
  percent_->setText(QString::asprintf("%3d%%", p));
  device_->setText(QStringLiteral("Scanning %1").arg(device));
}

void ScanDlg::scan_done() {
  join();
  // After a cancel, close_steps has already ended the dialog and told the shell, so nothing more
  // is done.
  if (cancelled_) return;
  shell_.scan_finished();
  done(LABELER_CMD_SCAN_DONE);
}

void ScanDlg::reject() {
  // The exchange lets only the first cancel run close_steps; later clicks or a cancel already made
  // by the destructor do nothing.
  if (cancelled_.exchange(true)) return;
  close_steps();
}

void ScanDlg::close_steps() {
  cancelled_ = true;
  shell_.scan_cancelled();
  // 1012 is the Cancel button's number, given as the dialog's result.
  done(1012);
}
