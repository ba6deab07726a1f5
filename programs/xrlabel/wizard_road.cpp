// The Configure road of the simple-configuration wizard; see wizard_road.h.
// The configuration file writer is in wizard_cfgfile.cpp, the FSM steps in
// wizard_fsm.cpp.
#include "wizard_road.h"

#include <QStringList>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "cfglib/cfgfiles.h"
#include "device_list.h"
#include "disks/label.h"
#include "disks/lunlock.h"
#include "fsmlist/fsmlist.h"
#include "labeler/cfgrecord.h"
#include "labeler_shell.h"
#include "libhyadmin/hyadmin.h"
#include "mountcfg/fsstatus.h"
#include "winsim/errors.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"
#include "winsim/sleep.h"
#include "winsim/status.h"
#include "wizard_env.h"

namespace {

constexpr unsigned kError = MB_OK | MB_ICONERROR | MB_TOPMOST;
constexpr int kMountTries = 15;
constexpr unsigned kMountRetryMs = 2000;
constexpr int kMountTextSize = 256;

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

SimpCfgRoad::SimpCfgRoad(LabelerShell& shell, QWidget* dialog, DeviceList* list)
    : shell_(shell), dialog_(dialog), list_(list) {}

SimpCfgRoad::~SimpCfgRoad() { discard_prepared(); }

int SimpCfgRoad::box(QWidget* owner, const QString& text, unsigned type) {
  // Other writers of the configuration folder and labelers of the disks do
  // not wait on a box.
  let_go_folder();
  let_go_disks();
  return shell_.box(owner, text, type);
}

int SimpCfgRoad::error_box(QWidget* owner, const QString& text) { return box(owner, text, kError); }

QString SimpCfgRoad::changes_not_undone() const {
  QStringList lines;
  // An FSM started here since replaces those stopped: its own box tells
  // what became of it.
  if (!started_)
    for (const std::string& s : stopped_) lines << q(s);
  if (!unmounted_.empty())
    lines << QStringLiteral("The file system '%1' was unmounted here and has not been mounted "
                            "again.")
                 .arg(q(unmounted_));
  return lines.join(QLatin1Char('\n'));
}

void SimpCfgRoad::error_after_changes(const QString& text) {
  const QString changes = changes_not_undone();
  error_box(dialog_, changes.isEmpty() ? text : text + QStringLiteral("\n\n") + changes);
}

int SimpCfgRoad::titled_box(const QString& caption, const QString& text, unsigned type) {
  let_go_folder();
  let_go_disks();
  LabelPrompter* p = shell_.env().prompter;
  return p ? p->show(nullptr, caption, text, type) : winsim::message_box_default_answer(type);
}

void SimpCfgRoad::sleep_ms(unsigned ms) {
  if (shell_.env().clock)
    shell_.env().clock->sleep_ms(ms);
  else
    Sleep(ms);
}

WizardMounts& SimpCfgRoad::mounts() {
  WizardEnv* w = shell_.env().wizard;
  return w && w->mounts ? *w->mounts : wizard_system_mounts();
}

WizardRunner& SimpCfgRoad::runner() {
  WizardEnv* w = shell_.env().wizard;
  return w && w->runner ? *w->runner : wizard_process_runner();
}

bool SimpCfgRoad::check_devices(const std::vector<int>& rows) {
  const dvhinfo* devices = shell_.devices();
  for (int row : rows) {
    if (row < 0 || row >= shell_.device_count()) return false;
    const dvhinfo& d = devices[row];
    const QString device = QString::fromLocal8Bit(d.devname);
    if (d.voltype != XRLABEL_XRFS && d.voltype != XRLABEL_XRFS_EFI) {
      error_box(dialog_, QStringLiteral("The device \"%1\" has no file system label (volume type "
                                        "\"%2\").\n\nLabel it with the disk labeler before "
                                        "using it in a file system.")
                             .arg(device, QString::fromLatin1(voltype_name(d.voltype))));
      return false;
    }
    char why[128] = "";
    if (!cfgrec_check_name(d.label, sizeof why, why)) {
      error_box(dialog_, QStringLiteral("The label \"%1\" of the device \"%2\" cannot name a "
                                        "disk of the file system:\n\n%3")
                             .arg(QString::fromLocal8Bit(d.label), device,
                                  QString::fromLocal8Bit(why)));
      return false;
    }
    // The file names the disk by its label: another LUN with that label (a
    // clone or copy) could be taken for it, and written.
    for (int j = 0; j < shell_.device_count(); ++j) {
      const dvhinfo& o = devices[j];
      if (j == row || disk_same_lun(o, d)) continue;
      const ListedLabel& l = shell_.listed(j);
      if ((l.voltype == XRLABEL_XRFS || l.voltype == XRLABEL_XRFS_EFI) && l.name == d.label) {
        error_box(dialog_, QStringLiteral("The label \"%1\" of the device \"%2\" is also the "
                                          "label of the device \"%3\", another disk: the file "
                                          "system could not tell them apart.\n\nRelabel one of "
                                          "them with the disk labeler.")
                               .arg(QString::fromLocal8Bit(d.label), device,
                                    QString::fromLocal8Bit(o.devname)));
        return false;
      }
    }
  }
  return true;
}

QString SimpCfgRoad::autostart_text(const std::string& name, const char* error) {
  return QStringLiteral("The '%1' file system autostart (fsmlist)\n"
                        "entry cannot be written.\n\nError: %2")
      .arg(q(name))
      .arg(QString::fromLocal8Bit(error));
}

bool SimpCfgRoad::check_fsmlist(const std::string& name) {
  FsmList* list = nullptr;
  int rc = FsmListOpen(&list, FILE_OPEN_READ | FILE_OPEN_WRITE);
  if (rc == FILE_STATUS_NOT_FOUND) return true;  // step 7 makes it
  if (rc == 0) {
    FsmListItem item;
    if (FsmListFind(list, name.c_str(), &item) != 0) {
      std::memset(&item, 0, sizeof item);
      std::snprintf(item.name, sizeof item.name, "%s", name.c_str());
      rc = FsmListPutEntry(list, -1, &item);
    }
    FsmListClose(&list, 0);
  }
  if (rc == 0) return true;
  error_box(dialog_, autostart_text(name, FsmListStatusText(rc)));
  return false;
}

void SimpCfgRoad::configure(const std::vector<int>& rows, const std::string& name,
                            const std::string& block_size, const std::string& stripe_breadth,
                            const std::string& max_connections) {
  if (rows.empty() || shell_.device_count() == 0) return;
  const std::string& root = shell_.install_root();
  const QString qname = q(name);
  const WizardFields fields{name, block_size, stripe_breadth, max_connections};
  unmounted_.clear();
  stopped_.clear();
  started_ = false;

  // 0. Only devices this file system labelled, with names a disk can have,
  // and fields that are numbers, before anything is asked or changed.
  if (!check_devices(rows) || !check_fields(fields)) return;

  // 1. An existing configuration of that name is overwritten only when the
  // administrator says so.
  std::string path = root + "\\config\\" + name + ".cfg";
  std::string host;
  int access_error = W_ENOENT;
  judged_ = Judged::None;
  if (winsim::host_path(path, &host)) {
    // What is judged here is what the file may replace (install_cfg).
    judge_file(host);
    access_error = ::access(host.c_str(), W_OK) == 0 ? 0 : winsim::crt_errno_from_linux(errno);
  } else {
    access_error = W_EINVAL;
  }
  if (access_error == 0) {
    int answer = box(dialog_,
                     QStringLiteral("** WARNING ** The '%1' file system already exists!\n\n"
                                    "Over-writing this configuration will require that the \n"
                                    "existing file system be re-initialized.\n\n"
                                    "   ** All existing data will be lost! **\n\n"
                                    "      Is this what you want to do?")
                         .arg(qname),
                     MB_YESNO | MB_ICONERROR | MB_TOPMOST);
    if (answer != IDYES) return;
  } else if (access_error == W_EACCES) {
    error_box(dialog_, QStringLiteral("The '%1' file system configuration already exists\n"
                                      "and cannot be over-written")
                           .arg(qname));
    return;
  } else if (access_error != W_ENOENT) {
    error_box(dialog_, QStringLiteral("Unexpected error (%1) checking access for '%2'\n")
                           .arg(access_error)
                           .arg(qname));
    return;
  }

  // 2. The status record, freed on every way out (11).
  WizardMounts& m = mounts();
  FsStatus* raw = nullptr;
  int rc = m.status_query(name.c_str(), &raw);
  auto release = [&m](FsStatus* s) { m.status_free(&s); };
  std::unique_ptr<FsStatus, decltype(release)> status(raw, release);
  if (rc != 0 || !status) {
    if (rc == 0) rc = W_ENOMEM;
    error_box(dialog_, QStringLiteral("Failed to get current status of %1.\n"
                                      "Error code = %2/0x%3).")
                           .arg(qname)
                           .arg(rc)
                           .arg(QString::number(static_cast<unsigned>(rc), 16).toUpper()));
    return;
  }

  // The configuration file is built and checked before anything below
  // unmounts or stops what runs (its own message on failure): a refused
  // input leaves a running file system as it was.
  if (prepare_cfg(fields, rows) != 0) return;
  // From here to the install the road holds the configuration folder (made
  // by the preparation): the file it judged, the configurations it checks
  // against and the FSM it stops stay those of the file it installs.
  if (hold_folder() != 0) return;
  const std::string changed = changed_since_judged(prepared_file_);
  if (!changed.empty()) {
    error_box(nullptr, q(changed));
    return;
  }
  // So are the devices, as they are now, and the FSM list that step 7 adds
  // the file system to.
  if (!devices_as_listed(rows, false) || !disks_free(rows, name)) return;
  if (!check_fsmlist(name)) return;

  // Step 4 stops the FSM over a name-server connection. It is opened before
  // step 3, so that a name server that cannot be reached ends the road
  // before the file system is unmounted for nothing.
  std::string text;
  char err[ADMIN_TEXT_SIZE];
  int handle = admin_connect(err, sizeof err, &text);
  if (handle < 0) {
    error_box(dialog_, q(text));
    return;
  }

  // 3. Configured here and mounted: unmount now, mount again at the end.
  bool remount = false;
  if (status->mntargs && status->volume[0] != '\0') {
    rc = m.unmount(name.c_str());
    if (rc != 0) {
      HYAdmin_NSDisconnect(handle);
      error_box(dialog_,
                QStringLiteral("File system is locally mounted and cannot\n"
                               "be unmounted.  Please close all applications\n"
                               "which might be using '%1' and try again.\n\n"
                               "Error code = %2/0x%3).")
                    .arg(qname)
                    .arg(rc)
                    .arg(QString::number(static_cast<unsigned>(rc), 16).toUpper()));
      return;
    }
    remount = true;
    unmounted_ = name;
  }

  // 4. No FSM of that name may run elsewhere.
  if (stop_fsm_on(handle, err, name, &text) != 0) {
    error_after_changes(q(text));
    return;
  }

  // 5. The configuration file takes its place, over devices that are still
  // those it names.
  if (!devices_as_listed(rows, true)) return;
  const int installed = install_cfg(&text);
  let_go_folder();
  if (installed != 0) {
    error_after_changes(q(text));
    return;
  }

  // 6. The creation program; only its exit status counts.
  std::string command = "\"" + root + "/bin/xrmkfs\" " + name;
  unsigned exit_code = 0;
  int run_error = runner().run(command, &exit_code);
  let_go_disks();
  int r = run_error != 0 ? run_error : static_cast<int>(exit_code);
  if (r != 0) {
    // Nothing was created: what this run wrote goes, what it replaced comes
    // back, so that the folder does not keep a configuration of no file
    // system (which would refuse every later run).
    QString message = QStringLiteral("Error (%1) building file system (xrmkfs.exe failed)").arg(r);
    const std::string undone = put_back();
    if (!undone.empty()) message += QStringLiteral("\n\n") + q(undone);
    error_after_changes(message);
    return;
  }

  // 7. Automatic start at priority 0.
  if (dialog_) dialog_->repaint();
  int listed = 0;
  if (FsmListAddIfAbsent(name.c_str(), &listed) != 0) {
    error_after_changes(autostart_text(name, FsmListStatusText(listed)));
    return;
  }

  // 8. Start and activate the FSM here.
  if (start_fsm(name, &text) != 0) {
    error_after_changes(q(text));
    return;
  }

  // 9. Mount again what step 3 unmounted.
  if (dialog_) dialog_->repaint();
  if (remount) {
    char msg[kMountTextSize];
    for (int attempt = 1;; ++attempt) {
      msg[0] = '\0';
      rc = m.mount_by_name(name.c_str(), msg, sizeof msg);
      if (rc == 0) break;
      if (attempt == kMountTries) {
        msg[sizeof msg - 1] = '\0';
        error_box(dialog_,
                  QStringLiteral("File system was locally mounted and cannot\n"
                                 "be re-mounted (error %1/0x%2).\n\nMessage: %3")
                      .arg(rc)
                      .arg(QString::number(static_cast<unsigned>(rc), 16).toUpper())
                      .arg(QString::fromLocal8Bit(msg)));
        return;
      }
      sleep_ms(kMountRetryMs);
    }
    unmounted_.clear();
  }

  // 10. Done.
  if (list_) LabelerShell::clear_selection(list_);
  box(dialog_, QStringLiteral("File system '%1' configuration complete.").arg(qname),
      MB_OK | MB_ICONINFORMATION | MB_TOPMOST);
}
