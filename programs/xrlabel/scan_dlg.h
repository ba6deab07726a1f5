// Dialog 103, "Scanning Disk Devices": builds the drive-letter map and the
// device table when it opens, then runs the scan thread, which marks the
// system disk and gives each device its drive letters while the dialog shows
// its progress. When the thread is done (command 2000) the shell creates the
// main dialog and this dialog ends; Cancel ends the program.
//
// The dialog owns its thread and joins it when destroyed. The thread works
// on the shell's device table only; it reports progress and completion
// through queued calls, the completion as its last act, and touches no
// widget. The cancel flag is atomic.
#pragma once

#include <QDialog>

#include <atomic>
#include <thread>

class LabelerShell;
class QLabel;
class QProgressBar;
class QPushButton;

class ScanDlg : public QDialog {
  Q_OBJECT

 public:
  ScanDlg(LabelerShell& shell, QWidget* owner);
  ~ScanDlg() override;

  // WM_INITDIALOG: title, drive map, device table, then the thread (or the
  // "no devices" box and the close).
  void init_dialog();
  // Command 2000.
  void scan_done();
  // Progress of device i (scan_show_progress).
  void show_progress(const QString& device, int i);

 protected:
  void reject() override;

 private:
  void close_steps();
  void join();

  LabelerShell& shell_;
  QPushButton* cancel_ = nullptr;
  QLabel* device_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* percent_ = nullptr;
  std::thread thread_;
  std::atomic<bool> cancelled_{false};
};
