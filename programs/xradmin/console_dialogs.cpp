// "Connect to..." and "File System Name" dialogs.
#include "console_dialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <tuple>

#include "admin_api.h"
#include "common/base/name_table.h"
#include "console_text.h"
#include "controls.h"
#include "resource.h"
#include "winsim/msgbox.h"

namespace {

static_assert(kConsoleTextMax == NAME_WIRE_MAX && kConsoleTextMax == NAME_HOST_MAX,
              "the console keeps what the name server and the library carry");

// A field's text as a request takes it: whole, since a text cut to fit would
// name another file system or host. The dialogs refuse what the layers below
// cannot carry (name_table.h).
std::string typed_text(const QString& text) { return text.toLocal8Bit().toStdString(); }

void add_ok_cancel(QDialog* dialog, QBoxLayout* layout, QPushButton** ok_out) {
  auto* row = new QHBoxLayout;
  auto* ok = make_control<QPushButton>(dialog, IDC_OK, QStringLiteral("OK"));
  ok->setDefault(true);
  ok->setAutoDefault(true);
  auto* cancel = make_control<QPushButton>(dialog, IDC_CANCEL, QStringLiteral("Cancel"));
  row->addStretch(1);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addLayout(row);
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->done(IDC_CANCEL); });
  *ok_out = ok;
}

}  // namespace

// ---- Connect to... ----

ConnectDialog::ConnectDialog(const ConsoleEnv& env, const std::string& host, QWidget* parent)
    : QDialog(parent), env_(env), host_bytes_(host) {
  setObjectName(dialog_name(IDD_CONNECT));
  setWindowTitle(QStringLiteral("Connect to..."));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Connect to file system service on host..."), this));
  edit_ = make_control<QLineEdit>(this, IDC_HOST);
  edit_->setText(display_name(host));
  host_shown_ = edit_->text();
  edit_->selectAll();
  layout->addWidget(edit_);
  QPushButton* ok = nullptr;
  add_ok_cancel(this, layout, &ok);
  connect(ok, &QPushButton::clicked, this, &ConnectDialog::on_ok);
  edit_->setFocus();
}

std::string ConnectDialog::host() const {
  return edit_->text() == host_shown_ ? host_bytes_ : typed_text(edit_->text());
}

void ConnectDialog::on_ok() {
  if (edit_->text().isEmpty()) {
    env_.prompter->show(this, QStringLiteral("ERROR"), QStringLiteral("Invalid Hostname"), MB_OK);
    return;
  }
  // A host the library cannot keep whole (too long, or ended early by a NUL)
  // would be another host: said here, and the dialog stays for another.
  std::string reason;
  if (!name_bytes_fit(host(), NAME_HOST_MAX, "Host name", &reason)) {
    env_.prompter->show(this, QStringLiteral("ERROR"), QString::fromStdString(reason),
                        MB_ICONERROR);
    return;
  }
  done(IDC_OK);
}

// ---- File System Name ----

const char* FsNameDialog::verb(int mode) {
  switch (mode) {
    case FS_MODE_START: return "Start";
    case FS_MODE_ACTIVATE: return "Activate";
    default: return "Stop";
  }
}

FsNameDialog::FsNameDialog(const ConsoleEnv& env, ConsoleState& state, int mode, QWidget* parent)
    : QDialog(parent), env_(env), state_(state), mode_(mode) {
  setObjectName(dialog_name(IDD_FSNAME));
  setWindowTitle(QStringLiteral("File System Name"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Desired File System Name"), this));
  name_ = make_control<QLineEdit>(this, IDC_FSNAME);
  layout->addWidget(name_);
  layout->addWidget(new QLabel(QStringLiteral("On Host"), this));
  host_ = make_control<QLineEdit>(this, IDC_HOST);
  layout->addWidget(host_);
  add_ok_cancel(this, layout, &ok_);
  connect(ok_, &QPushButton::clicked, this, &FsNameDialog::on_ok);

  // The mode is kept here rather than read back from the button's caption,
  // so the command always does what its menu item said.
  ok_->setText(QString::fromLatin1(verb(mode_)));
  char name[ADMIN_TEXT_SIZE] = "";
  if (state_.current_fsm >= 0 && env_.admin->fsm_handle_to_name(state_.current_fsm, name) != 0)
    name[0] = '\0';
  name[sizeof name - 1] = '\0';
  name_bytes_ = name;
  host_bytes_ = state_.console_host;
  name_->setText(display_name(name_bytes_));
  host_->setText(display_name(host_bytes_));
  name_shown_ = name_->text();
  host_shown_ = host_->text();
  name_->selectAll();
  name_->setFocus();
}

std::string FsNameDialog::field_bytes(const QLineEdit* field, const QString& shown,
                                      const std::string& bytes) {
  return field->text() == shown ? bytes : typed_text(field->text());
}

void FsNameDialog::say_outcome_unknown(const std::string& name, const std::string& host,
                                       const QString& why) {
  env_.prompter->show(nullptr, QStringLiteral("ERROR"),
                      QStringLiteral("%1 file system \"%2\" on host %3: the request was sent, but "
                                     "its outcome is unknown (%4)")
                          .arg(QString::fromLatin1(verb(mode_)), display_name(name),
                               display_name(host), why),
                      MB_ICONERROR);
}

bool FsNameDialog::poll(int handle, const std::string& name, const std::string& host,
                        const std::string& lost, FsmEntry* entry) {
  AdminApi& api = *env_.admin;
  ConsoleClock& clock = *env_.clock;
  const uint64_t start = clock.now_ms();
  const bool starting = mode_ == FS_MODE_START;
  const bool stopping = mode_ == FS_MODE_STOP;
  // The FSM on the host the request went to: a namesake on another host is
  // another FSM. After a start, that host's entry whatever its state and
  // priority; after an activation or a stop, its active entry.
  const int which = starting ? ADMIN_LOCATE_ANY : ADMIN_LOCATE_ACTIVE;
  for (;;) {
    char reason[ADMIN_TEXT_SIZE] = "";
    int rc = api.ns_fsm_locate_on_host(handle, name.c_str(), host.c_str(), which, entry, reason);
    if (rc < 0) {
      // The name server may have lost the connection (restarted, or frozen
      // past a request): made again once (the library reconnects a slot
      // whose socket it gave up) and asked again.
      char connect_reason[ADMIN_TEXT_SIZE] = "";
      const int again = api.ns_connect(state_.console_host.c_str(), connect_reason);
      if (again >= 0) {
        reason[0] = '\0';
        rc = api.ns_fsm_locate_on_host(handle, name.c_str(), host.c_str(), which, entry, reason);
        api.ns_disconnect(again);
      } else {
        connect_reason[ADMIN_CONNECT_TEXT_SIZE - 1] = '\0';
        snprintf(reason, sizeof reason, "%s", connect_reason);
      }
    }
    if (stopping ? rc == ADMIN_NOT_FOUND
                 : rc == 0 && (starting || entry->state == FSM_STATE_ACTIVE))
      return true;
    if (rc < 0) {
      // The request went out; whether it was carried out cannot be learnt.
      reason[sizeof reason - 1] = '\0';
      say_outcome_unknown(name, host,
                          QStringLiteral("the name server could not be asked: %1")
                              .arg(QString::fromLocal8Bit(reason)));
      return false;
    }
    if (clock.now_ms() - start > (mode_ == FS_MODE_ACTIVATE ? kActivatePollLimitMs
                                                            : kStartPollLimitMs)) {
      if (!lost.empty())
        say_outcome_unknown(name, host,
                            QStringLiteral("its answer was lost: %1")
                                .arg(QString::fromLocal8Bit(lost.c_str())));
      else
        env_.prompter->show(nullptr, QStringLiteral("ERROR"),
                            starting ? QStringLiteral("Start FSM Timeout")
                                     : QStringLiteral("Activate FSM Timeout"),
                            MB_ICONERROR);
      return false;
    }
    clock.sleep_ms(kPollStepMs);
  }
}

void FsNameDialog::on_ok() {
  AdminApi& api = *env_.admin;
  // Names as they go out: what the dialog opened with, as its bytes, unless
  // it was typed over. A name the request cannot carry is refused here, in
  // words, before anything is sent; the dialog stays for another.
  const std::string name = field_bytes(name_, name_shown_, name_bytes_);
  const std::string host = field_bytes(host_, host_shown_, host_bytes_);
  // A stop goes to wherever the FSM runs: its host field is not read.
  for (const auto& [value, what, max] : {std::tuple{&name, "File system name", NAME_WIRE_MAX},
                                         std::tuple{&host, "Host name", NAME_HOST_MAX}}) {
    std::string reason;
    if (name_bytes_fit(*value, max, what, &reason) || (value == &host && mode_ == FS_MODE_STOP))
      continue;
    env_.prompter->show(this, QStringLiteral("ERROR"), QString::fromStdString(reason),
                        MB_ICONERROR);
    return;
  }
  char text[ADMIN_TEXT_SIZE] = "";
  int handle = api.ns_connect(state_.console_host.c_str(), text);
  if (handle < 0) {
    // Nothing was sent: the dialog says why and stays, so OK can be pressed
    // again once the name server is back, or Cancel leaves it.
    text[ADMIN_CONNECT_TEXT_SIZE - 1] = '\0';
    env_.prompter->show(this, QStringLiteral("ERROR"),
                        QStringLiteral("Failed to connect to PortMapper - %1").arg(QString::fromLocal8Bit(text)),
                        MB_ICONERROR);
    return;
  }

  int rc;
  text[0] = '\0';
  FsmEntry stopped{};
  if (mode_ == FS_MODE_START)
    rc = api.fsm_start(handle, name.c_str(), host.c_str(), text);
  else if (mode_ == FS_MODE_ACTIVATE)
    rc = api.fsm_activate(handle, name.c_str(), host.c_str(), text);
  else
    rc = api.fsm_stop(handle, name.c_str(), 0, text, &stopped);
  text[sizeof text - 1] = '\0';

  if (rc == ADMIN_NOT_PRIVILEGED) {
    env_.prompter->show(this, QStringLiteral("ERROR"),
                        QStringLiteral("%1 file system failed: Insufficient Privileges")
                            .arg(QString::fromLatin1(verb(mode_))),
                        MB_ICONERROR);
  } else if (rc != 0 && rc != ADMIN_OUTCOME_UNKNOWN) {
    // The request was refused (by the name server, or by the library before
    // it was sent) or could not be made: said at once, with the library's
    // reason, rather than closed as if done or waited on as if sent.
    env_.prompter->show(this, QStringLiteral("ERROR"),
                        QStringLiteral("%1 file system failed: %2")
                            .arg(QString::fromLatin1(verb(mode_)), QString::fromLocal8Bit(text)),
                        MB_ICONERROR);
  }

  // A request whose answer was lost may have been carried out: the name
  // server's list tells, as it does after an answered start. A stop so sent
  // is watched on the host it went to.
  const std::string lost = rc == ADMIN_OUTCOME_UNKNOWN ? std::string(text) : std::string();
  FsmEntry entry{};
  bool found = false;
  if (rc == 0 || rc == ADMIN_OUTCOME_UNKNOWN) {
    if (mode_ != FS_MODE_STOP) {
      found = poll(handle, name, host, lost, &entry);
    } else if (!lost.empty()) {
      char target[ADMIN_TEXT_SIZE] = "";
      api.host_from_ip(stopped.address, target);
      poll(handle, name, target, lost, &entry);
    }
  }

  if (state_.current_fsm >= 0) api.fsm_disconnect(state_.current_fsm);
  state_.current_fsm = -1;
  if (found) {
    char reason[ADMIN_TEXT_SIZE] = "";
    int fsm = api.fsm_connect(handle, &entry, reason);
    state_.current_fsm = fsm >= 0 ? fsm : -1;
    if (fsm < 0) {
      // Listed, yet not reached (its host's name server gone meanwhile, or
      // the FSM itself): said, rather than closed as if nothing were there.
      reason[ADMIN_CONNECT_TEXT_SIZE - 1] = '\0';
      env_.prompter->show(nullptr, QStringLiteral("ERROR"),
                          QStringLiteral("%1 file system \"%2\" on host %3: the FSM is listed, "
                                         "but it cannot be reached (%4)")
                              .arg(QString::fromLatin1(verb(mode_)), display_name(name),
                                   display_name(host), QString::fromLocal8Bit(reason)),
                          MB_ICONERROR);
    }
  }
  api.ns_disconnect(handle);
  done(IDC_OK);
}
