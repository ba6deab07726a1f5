// Real implementations of the labeler's environment.
#include "qt_env.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QThread>
#include <QUrl>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "disk_refresh.h"
#include "disks/diskscan.h"
#include "winsim/bytes.h"
#include "winsim/paths.h"
#include "winsim/process.h"
#include "winsim/volumes.h"
#include "winsim/winio.h"

namespace {

struct ButtonAnswer {
  QMessageBox::StandardButton button;
  int answer;
};

// The buttons of an MB_* button type, in the order Windows shows them.
std::vector<ButtonAnswer> buttons_of(unsigned type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
      return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY},
              {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO},
              {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL:
      return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default:
      return {{QMessageBox::Ok, IDOK}};
  }
}

QMessageBox::Icon icon_of(unsigned type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

}  // namespace

int QtLabelPrompter::show(QWidget* owner, const QString& caption, const QString& text,
                          unsigned type) {
  QMessageBox box(owner);
  box.setWindowTitle(caption);
  box.setText(text);
  box.setIcon(icon_of(type));
  if (type & MB_TOPMOST) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  std::vector<ButtonAnswer> buttons = buttons_of(type);
  QMessageBox::StandardButtons set;
  for (const ButtonAnswer& b : buttons) set |= b.button;
  box.setStandardButtons(set);
  size_t def = (type & MB_DEFMASK) >> 8;
  if (def < buttons.size()) box.setDefaultButton(buttons[def].button);
  int clicked = box.exec();
  for (const ButtonAnswer& b : buttons)
    if (clicked == b.button) return b.answer;
  // Closed without a button: the answer of Cancel where there is one.
  for (const ButtonAnswer& b : buttons)
    if (b.answer == IDCANCEL) return IDCANCEL;
  return buttons.size() == 1 ? buttons[0].answer : IDCANCEL;
}

int QtLabelChildDialogs::run(QDialog* dialog) { return dialog->exec(); }

int DesktopLabelHelpOpener::open(const std::string& system_path) {
  std::string host;
  if (!winsim::host_path(system_path, &host)) return -1;
  QFileInfo info(QString::fromStdString(host));
  if (!info.exists()) return -1;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath())) ? 0 : -1;
}

void DiskLibrarySource::scan(dvhinfo** table, int* count) {
  if (disk_scan_explicit(nullptr, count, table, 3) <= 0)
    disk_scan_implicit("", "", count, table, 3);
  disk_scan_platform_extra(*table, count, 0, 3);
}

std::string WinsimDriveSource::system_directory() {
  char dir[260];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return {};
  return std::string(dir, n);
}

std::string WinsimDriveSource::logical_drive_strings() {
  DWORD mask = GetLogicalDrives();
  std::string roots;
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    roots += static_cast<char>('A' + i);
    roots += ":\\";
    roots += '\0';
  }
  return roots;
}

bool WinsimDriveSource::query_dos_device(const std::string& drive, std::string* target) {
  char buf[1024];
  DWORD n = QueryDosDeviceA(drive.c_str(), buf, sizeof buf);
  if (n == 0) return false;
  buf[sizeof buf - 1] = '\0';
  *target = buf;  // the first name of the multi-string
  return true;
}

bool WinsimDriveSource::volume_disk_number(const std::string& drive, int* number) {
  std::string name = "\\\\.\\" + drive;
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t out[STORAGE_DEVICE_NUMBER_SIZE] = {};
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, out, sizeof out, &got,
                            nullptr);
  CloseHandle(h);
  if (!ok || got != STORAGE_DEVICE_NUMBER_SIZE) return false;
  // DeviceType, DeviceNumber, PartitionNumber.
  *number = static_cast<int>(winsim::get_le32(out, 4));
  return true;
}

void PortMapperNameServer::request_disk_refresh() { notify_disk_refresh(); }

void RealLabelClock::sleep_ms(unsigned ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int LabelMessageBoxSink::show(HWND, const char* caption, const char* text, UINT type) {
  QString c = QString::fromLocal8Bit(caption ? caption : "");
  QString t = QString::fromLocal8Bit(text ? text : "");
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return prompter_->show(nullptr, c, t, type);
  int answer = IDCANCEL;
  QMetaObject::invokeMethod(
      app, [&] { answer = prompter_->show(nullptr, c, t, type); }, Qt::BlockingQueuedConnection);
  return answer;
}
