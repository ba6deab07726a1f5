// The console's two small dialogs: "Connect to..." (dialog 107), which asks
// for the host whose name server to show, and "File System Name" (dialog
// 108), which starts, activates or stops a file system's FSM and, after a
// start or an activation, waits until the name server lists it on the host
// asked (active, after an activation) and makes it the console's current
// FSM.
//
// Both are modal and run through ConsoleEnv::dialogs; they do not own the
// environment or the state. GUI thread only; the polls block it, as the
// console's requests do, with their sleeps on ConsoleEnv::clock.
#pragma once

#include <QDialog>
#include <QString>

#include <string>

#include "console_env.h"
#include "libhyadmin/hyadmin.h"
#include "console_state.h"

class QLineEdit;
class QPushButton;

class ConnectDialog : public QDialog {
  Q_OBJECT

 public:
  // host: the console's host as its bytes, shown through its display text.
  ConnectDialog(const ConsoleEnv& env, const std::string& host, QWidget* parent);
  // The host as its bytes while the field still shows the one it opened
  // with, else the text typed, whole; OK refuses one longer than the library
  // keeps.
  std::string host() const;

 private:
  void on_ok();
  const ConsoleEnv& env_;
  QLineEdit* edit_;
  std::string host_bytes_;
  QString host_shown_;
};

// Modes of the File System Name dialog (its creation parameter).
enum FsDialogMode { FS_MODE_START = 1, FS_MODE_STOP = 2, FS_MODE_ACTIVATE = 3 };

// Poll limits and step of the start and activation waits.
constexpr unsigned kStartPollLimitMs = 10000;
constexpr unsigned kActivatePollLimitMs = 20000;
constexpr unsigned kPollStepMs = 250;

class FsNameDialog : public QDialog {
  Q_OBJECT

 public:
  FsNameDialog(const ConsoleEnv& env, ConsoleState& state, int mode, QWidget* parent);
  static const char* verb(int mode);
  // The OK button: sends the request, runs the poll, sets the current FSM
  // and ends the dialog with 1; a request refused or failed (-1) is said in
  // a box first. A name longer than the request carries, or no name-server
  // connection: nothing is sent, the reason is shown and the dialog stays
  // open.
  void on_ok();

 private:
  // The poll after a request, on the FSM of name on host: after a start
  // until the name server lists it there, after an activation until it is
  // listed active there, after a stop until it is no longer listed active
  // there. true (with *entry after a start or activation) when it saw that;
  // false after a box: a time-out, or the name server could not be asked
  // (the request's outcome unknown). lost: the reason when the request's
  // answer was lost; a time-out then says that its outcome is unknown.
  bool poll(int handle, const std::string& name, const std::string& host,
            const std::string& lost, FsmEntry* entry);
  // A box saying the request on name at host was sent and what it did is
  // not known, and why.
  void say_outcome_unknown(const std::string& name, const std::string& host, const QString& why);
  // A field's name as it goes out: the bytes it opened with while it still
  // shows them, else the text typed.
  static std::string field_bytes(const QLineEdit* field, const QString& shown,
                                 const std::string& bytes);
  const ConsoleEnv& env_;
  ConsoleState& state_;
  int mode_;
  QLineEdit* name_;
  QLineEdit* host_;
  QPushButton* ok_;
  // The current FSM's name and the console's host as bytes, and the texts
  // their fields opened with.
  std::string name_bytes_, host_bytes_;
  QString name_shown_, host_shown_;
};
