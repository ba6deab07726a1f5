// The client configuration program's environment in the running program: Qt
// message boxes, modal dialogs, the desktop's help viewer, the runtime clock,
// a QTimer, the per-user window state in the registry, and a winsim
// message-box sink that shows the library's error boxes (ReportError) as Qt
// boxes.
//
// These objects belong to main and live for the program. Boxes are shown on
// the GUI thread; the sink hands a box asked for on another thread to the GUI
// thread and waits for its answer.
#pragma once

#include <QTimer>

#include "clntcfg_env.h"
#include "winsim/msgbox.h"

class QtPrompter : public ClntPrompter {
 public:
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override;
};

class QtChildDialogs : public ClntChildDialogs {
 public:
  int run(QDialog* dialog) override;
};

// Opens pages with QDesktopServices (never through a shell).
class DesktopHelpOpener : public ClntHelpOpener {
 public:
  int open(const std::string& system_path) override;
};

// time() cut to 32 bits.
class SystemClock : public ClntClock {
 public:
  uint32_t now() override;
};

class QtRefreshTimer : public ClntTimer {
  Q_OBJECT

 public:
  explicit QtRefreshTimer(QObject* parent = nullptr);
  void start(int period_ms) override;
  void stop() override;
  bool active() const override;

 private:
  QTimer timer_;
};

// HKEY_CURRENT_USER "Orvell\Halcyra\ClientCfg" (no "Software" level).
class RegistryStateStore : public ClntStateStore {
 public:
  static const char* const kKey;
  int read_string(const char* value, std::string* out, size_t max_size) override;
  int write_string(const char* value, const std::string& text) override;
  int read_binary(const char* value, void* data, size_t size) override;
  int write_binary(const char* value, const void* data, size_t size) override;
};

// winsim message boxes shown through a prompter.
class PrompterMessageBoxSink : public winsim::MessageBoxSink {
 public:
  explicit PrompterMessageBoxSink(ClntPrompter* prompter) : prompter_(prompter) {}
  int show(HWND owner, const char* caption, const char* text, UINT type) override;

 private:
  ClntPrompter* prompter_;
};
