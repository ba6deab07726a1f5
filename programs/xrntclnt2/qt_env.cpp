// Qt implementations of the client configuration program's environment.
#include "qt_env.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QThread>
#include <QUrl>

#include <ctime>
#include <vector>

#include "mountcfg/regval.h"
#include "winsim/paths.h"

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

int QtPrompter::show(QWidget* owner, const QString& caption, const QString& text, unsigned type) {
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

int QtChildDialogs::run(QDialog* dialog) { return dialog->exec(); }

int DesktopHelpOpener::open(const std::string& system_path) {
  std::string host;
  if (!winsim::host_path(system_path, &host)) return 3;
  QFileInfo info(QString::fromStdString(host));
  if (!info.dir().exists()) return 3;
  if (!info.exists()) return 2;
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()))) return 31;
  return 42;
}

uint32_t SystemClock::now() { return static_cast<uint32_t>(::time(nullptr)); }

QtRefreshTimer::QtRefreshTimer(QObject* parent) : ClntTimer(parent) {
  connect(&timer_, &QTimer::timeout, this, &ClntTimer::timeout);
}

void QtRefreshTimer::start(int period_ms) { timer_.start(period_ms); }
void QtRefreshTimer::stop() { timer_.stop(); }
bool QtRefreshTimer::active() const { return timer_.isActive(); }

const char* const RegistryStateStore::kKey = "Orvell\\Halcyra\\ClientCfg";

int RegistryStateStore::read_string(const char* value, std::string* out, size_t max_size) {
  std::vector<char> buffer(max_size + 1, '\0');
  int rc = RegReadString(REGROOT_HKCU, kKey, value, DWORD(buffer.size()), buffer.data());
  if (rc != 0) return rc;
  buffer[max_size] = '\0';
  *out = buffer.data();
  return 0;
}

int RegistryStateStore::write_string(const char* value, const std::string& text) {
  return RegWriteString(REGROOT_HKCU, kKey, value, text.c_str());
}

int RegistryStateStore::read_binary(const char* value, void* data, size_t size) {
  DWORD got = 0;
  DWORD type = 0;
  int rc = RegReadValue(REGROOT_HKCU, kKey, value, &type, DWORD(size), data, &got);
  if (rc != 0) return rc;
  return got == size ? 0 : ERROR_INVALID_DATA;
}

int RegistryStateStore::write_binary(const char* value, const void* data, size_t size) {
  return RegWriteBinary(REGROOT_HKCU, kKey, value, DWORD(size), data);
}

int PrompterMessageBoxSink::show(HWND, const char* caption, const char* text, UINT type) {
  QString c = QString::fromLocal8Bit(caption ? caption : "");
  QString t = QString::fromLocal8Bit(text ? text : "");
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return prompter_->show(nullptr, c, t, type);
  int answer = IDCANCEL;
  QMetaObject::invokeMethod(
      app, [&] { answer = prompter_->show(nullptr, c, t, type); }, Qt::BlockingQueuedConnection);
  return answer;
}
