// The probe dialog and its thread.
#include "probe_dlg.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>

#include "device_list.h"
#include "labeler_shell.h"
#include "probe_io.h"
#include "winsim/msgbox.h"

ProbeDlg::ProbeDlg(LabelerShell& shell, DeviceList* list, uint64_t* offset, QWidget* owner)
    : QDialog(owner), shell_(shell), list_(list), offset_(offset) {
  setObjectName(QStringLiteral("d109"));
  setWindowTitle(QStringLiteral("Probing Selected Disk Devices"));
  // Non-modal, so the GUI thread keeps handling the probe thread's queued calls and the Stop
  // button while the probe runs.
  setModal(false);
  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("c1057"));
  // The range 0..99 matches show_activity's n mod 100, so 99 fills the bar.
  bar_->setRange(0, 99);
  bar_->setTextVisible(false);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("c1015"));
  auto* stop_button = new QPushButton(QStringLiteral("&Stop"), this);
  stop_button->setObjectName(QStringLiteral("c1058"));
  stop_button->setDefault(true);
  connect(stop_button, &QPushButton::clicked, this, &ProbeDlg::stop);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(bar_);
  layout->addWidget(status_);
  layout->addWidget(stop_button, 0, Qt::AlignHCenter);
  resize(320, 110);
}

ProbeDlg::~ProbeDlg() {
  // Clearing the run flag ends the loop at its next check. Setting closing_ under the mutex wakes
  // a thread waiting in ask, which then answers Abort. The join must come before free because the
  // thread reads into buffer_.
  run_ = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::free(buffer_);
}

void ProbeDlg::init_dialog() {
  if (QWidget* main = shell_.main_window()) move(main->pos() + QPoint(120, 120));
  std::vector<int> rows;
  switch (LabelerShell::read_selection(list_, &rows)) {
    case SelectionRead::TooMany:
      shell_.box(nullptr, QStringLiteral("Too many items selected."), MB_OK | MB_ICONERROR);
      complete();
      return;
    case SelectionRead::None:
      shell_.box(nullptr, QStringLiteral("No disk devices selected."), MB_OK | MB_ICONERROR);
      complete();
      return;
    case SelectionRead::Ok:
      break;
  }
  buffer_ = std::malloc(PROBE_READ_SIZE);
  if (!buffer_) {
    shell_.box(nullptr, QStringLiteral("Out of memory"), MB_OK | MB_ICONERROR);
    complete();
    return;
  }
  // Selected rows at or beyond the device count are skipped. The records are copied so the thread
  // never reads the shell's table.
  for (int r : rows)
    if (r < shell_.device_count()) devices_.push_back(shell_.devices()[r]);
  run_ = true;
  thread_ = std::thread([this] { thread_main(); });
}

void ProbeDlg::thread_main() {
  LabelClock* clock = shell_.env().clock;
  int tick = 0;
  bool reading = false;
  bool aborted = false;
  while (run_) {
    // Each 200-tick cycle reads for ticks 0..99 and idles for 100..199. Tick 250 gives 50, so that
    // tick reads. The bar is updated only when the phase changes, not on every tick.
    if (tick % 200 < 100) {
      if (!reading) {
        reading = true;
        QMetaObject::invokeMethod(this, [this] { show_activity(99); }, Qt::QueuedConnection);
      }
      for (const dvhinfo& d : devices_) {
        char text[512];
        if (probe_read(d, offset_, buffer_, PROBE_READ_SIZE, text, sizeof text) == 0) continue;
        // Retry and Ignore both go on with the next device.
        if (ask(QString::fromLocal8Bit(text)) == IDABORT) {
          aborted = true;
          break;
        }
      }
      // Abort ends the probe at once, without the tick's sleep.
      if (aborted) break;
    } else if (reading) {
      reading = false;
      QMetaObject::invokeMethod(this, [this] { show_activity(0); }, Qt::QueuedConnection);
    }
    if (clock) clock->sleep_ms(10);
    ++tick;
  }
  // This is posted even after Abort, so the dialog always completes on the GUI thread.
  QMetaObject::invokeMethod(this, [this] { complete(); }, Qt::QueuedConnection);
}

int ProbeDlg::ask(const QString& text) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The flag is reset before the question is posted, so an answer left from an earlier question
    // cannot end this wait.
    answered_ = false;
    if (closing_) return IDABORT;
  }
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        // text is captured by value because the lambda runs later on the GUI thread, after this
        // call's arguments could be gone.
        int a = shell_.box(this, text, MB_ABORTRETRYIGNORE | MB_ICONERROR);
        {
          std::lock_guard<std::mutex> g(mu_);
          answer_ = a;
          answered_ = true;
        }
        cv_.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return answered_ || closing_; });
  // A wake caused only by closing_ gives Abort.
  return answered_ ? answer_ : IDABORT;
}

void ProbeDlg::show_activity(int n) {
  bar_->setValue(n % 100);
  bar_->repaint();
}

void ProbeDlg::complete() {
  // Posted by thread_main as its last step, so this join waits only for the thread to return. When
  // called from init_dialog, no thread exists yet and the join is skipped.
  if (thread_.joinable()) thread_.join();
  std::free(buffer_);
  // Nulling the pointer makes the destructor's free a no-op.
  buffer_ = nullptr;
  finished_ = true;
  emit probe_done();
  done(LABELER_CMD_PROBE_DONE);
}
