// Dialog 109, "Probing Selected Disk Devices": runs the probe thread over
// the rows selected in the labeler's list until Stop. The thread reads every
// selected device once per 10 ms tick for 100 ticks, then idles 100 ticks,
// and so on; a failed read asks Abort, Retry or Ignore. When the thread ends
// it completes the dialog (command 2001).
//
// The dialog owns the thread. The selection and the device records are read
// on the GUI thread before the thread starts; the thread works on its own
// copy of the records, its own device handles and the caller's probe offset
// (touched by no one else while it runs). The thread never touches a widget:
// activity goes to the dialog through queued calls, and the error question
// is asked on the GUI thread while the thread waits for the answer. The run
// flag is atomic. Destroying the dialog stops the thread and waits for it,
// answering a pending question with Abort.
#pragma once

#include <QDialog>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "disks/dvhinfo.h"

class LabelerShell;
class DeviceList;
class QProgressBar;
class QLabel;

class ProbeDlg : public QDialog {
  Q_OBJECT

 public:
  // list: the rows to probe; offset: the probe offset shared by all runs.
  ProbeDlg(LabelerShell& shell, DeviceList* list, uint64_t* offset, QWidget* owner);
  ~ProbeDlg() override;

  // WM_INITDIALOG: place, selection, buffer, thread. A refused selection or
  // a missing buffer shows its box and completes the dialog.
  void init_dialog();
  // Stop (1058) and IDCANCEL: the run flag is cleared.
  void stop() { run_ = false; }
  bool running() const { return thread_.joinable() && !finished_; }
  // probe_show_activity: n mod 100 steps of the activity bar.
  void show_activity(int n);

 signals:
  // Command 2001: the probe ended.
  void probe_done();

 protected:
  void reject() override { stop(); }

 private:
  void thread_main();
  // Asks the error question on the GUI thread; the answer (IDABORT, ...).
  int ask(const QString& text);
  void complete();

  LabelerShell& shell_;
  DeviceList* list_;
  uint64_t* offset_;
  QProgressBar* bar_ = nullptr;
  QLabel* status_ = nullptr;
  std::vector<dvhinfo> devices_;
  void* buffer_ = nullptr;
  std::thread thread_;
  std::atomic<bool> run_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> closing_{false};
  // The answer the GUI thread gives to the thread's question.
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  int answer_ = 0;
};
