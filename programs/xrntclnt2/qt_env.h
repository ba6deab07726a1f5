// The client configuration program's environment in the running program: the
// shared Qt message boxes, modal dialogs and desktop help viewer
// (programs/qtcommon), the runtime clock, a QTimer, the per-user window state
// in the registry, and the shared winsim message-box sink that shows the
// library's error boxes (ReportError) as Qt boxes.
//
// These objects belong to main and live for the program. Boxes are shown on
// the GUI thread; the sink hands a box asked for on another thread to the GUI
// thread and waits for its answer.
#pragma once

#include <QTimer>

#include "clntcfg_env.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"

using xrqt::DesktopHelpOpener;
using xrqt::PrompterMessageBoxSink;
using xrqt::QtChildDialogs;
using xrqt::QtPrompter;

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

// The running program's whole environment, as main makes it: the shared Qt
// boxes (the library's boxes shown through the same prompter), dialogs and
// help viewer, the clock, the refresh timer, the window state in the
// registry and the mount library's calls. One per program; GUI thread.
struct ClntProgram {
  QtPrompter prompter;
  PrompterMessageBoxSink sink{&prompter};
  winsim::ScopedMessageBoxSink boxes{&sink};
  QtChildDialogs dialogs;
  DesktopHelpOpener help;
  SystemClock clock;
  QtRefreshTimer timer;
  RegistryStateStore state;
  ClntSystem system;

  // The dialogs' environment over these objects.
  ClntCfgEnv env();
};
