// What the FSM list editor's dialogs do outside themselves, behind small
// interfaces: message boxes (a prompter), modal child dialogs, opening the
// help page, and the watcher thread on the configuration folder.
//
// The program installs the Qt implementations (qt_env.h, inotify_watcher.h);
// tests install fakes that record what was asked and answer from a script.
// The dialog does not own what FsmListDlgEnv points to; the objects must
// outlive it. All calls come from the dialog's (GUI) thread, except the
// watcher's signals, which its worker thread emits and the dialog receives
// through queued connections.
#pragma once

#include <QObject>
#include <QString>

#include <string>

#include "programs/qtcommon/env.h"

// Message boxes, modal child dialogs (the About box) and the help page:
// the window programs' shared interfaces. The help opener answers with the
// shell's codes (above 32 on success; 2 file not found, 3 path not found).
using FsmPrompter = xrqt::Prompter;
using FsmChildDialogs = xrqt::ChildDialogs;
using FsmHelpOpener = xrqt::HelpOpener;

// Watches one folder for changes of file and folder names, attributes, sizes
// and write times (not its subfolders) in a worker thread.
class FsmFolderWatcher : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~FsmFolderWatcher() override = default;

  // Starts the worker on the folder (a system path): 0, or a Windows error
  // when the thread cannot be started.
  virtual int start(const std::string& folder) = 0;
  // True from a successful start until the worker has ended.
  virtual bool running() const = 0;
  // Ends the watch and waits up to wait_ms for the worker; true when it
  // ended in time. No signal is emitted after stop returns.
  virtual bool stop(int wait_ms) = 0;

 signals:
  // Something in the folder changed (one signal per wake-up of the worker).
  void changed();
  // The worker met an error it reports to the user and ended (or, for an
  // unexpected wait result, is ending).
  void failed(const QString& text);
};

// The dialog's environment.
struct FsmListDlgEnv {
  FsmPrompter* prompter = nullptr;
  FsmChildDialogs* dialogs = nullptr;
  FsmHelpOpener* help = nullptr;
  FsmFolderWatcher* watcher = nullptr;
};
