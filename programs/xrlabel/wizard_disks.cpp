// The wizard's checks of what is there when it acts: the selected devices
// as they are now, the disks other configurations name, and its hold on the
// configuration folder.
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfglib/cfgfiles.h"
#include "common/sysutil/sysutil.h"
#include "device_list.h"
#include "disks/lunlock.h"
#include "labeler/cfgrecord.h"
#include "labeler_shell.h"
#include "winsim/errors.h"
#include "winsim/msgbox.h"
#include "wizard_road.h"

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

int SimpCfgRoad::hold_folder() {
  auto lock = std::make_unique<config_change_lock>();
  const int e = lock->take(nullptr, {shell_.install_root() + "\\config"});
  if (e != 0) {
    error_box(nullptr, QStringLiteral("The configuration folder cannot be locked - %1")
                           .arg(QString::fromLocal8Bit(winsim::crt_strerror(e))));
    return e;
  }
  folder_lock_ = std::move(lock);
  return 0;
}

void SimpCfgRoad::let_go_folder() { folder_lock_.reset(); }

void SimpCfgRoad::let_go_disks() { disk_holds_.clear(); }

bool SimpCfgRoad::devices_as_listed(const std::vector<int>& rows, bool after_changes) {
  label_buffers* b = shell_.label_buffer(0);
  for (int row : rows) {
    DeviceChange change;
    int rc = 0;
    DeviceCheck check = shell_.open_listed_device(row, b, &change, &rc);
    if (check == DeviceCheck::Same) {
      // Taken while the check's own hold is still on: held without a gap.
      if (after_changes) {
        auto hold = std::make_unique<lun_label_hold>();
        rc = hold->take(shell_.devices()[row]);
        if (rc == 0) disk_holds_.push_back(std::move(hold));
      }
      XrClose_Device(&shell_.devices()[row]);
      shell_.end_device_change();
      if (rc == 0) continue;
      check = rc == EBUSY ? DeviceCheck::InUse : DeviceCheck::NotRead;
    }
    QString text;
    switch (check) {
      case DeviceCheck::NotOpened:
        text = QStringLiteral("Error opening device - %1").arg(rc);
        break;
      case DeviceCheck::NotRead:
        text = QStringLiteral("Error reading device label - %1").arg(rc);
        XrClose_Device(&shell_.devices()[row]);
        break;
      default:
        text = shell_.device_changed_text(row, check, change, "use");
        // The list shows what the device holds now.
        if (list_) shell_.rewrite_row(list_, row);
        break;
    }
    if (after_changes)
      error_after_changes(text);
    else
      error_box(dialog_, text);
    return false;
  }
  return true;
}

bool SimpCfgRoad::disks_free(const std::vector<int>& rows, const std::string& name) {
  char folder[CFGREC_PATH_SIZE];
  std::snprintf(folder, sizeof folder, "%s\\config", shell_.install_root().c_str());
  dir_stream_t* dir = dir_open(folder);
  if (!dir) return true;  // no configuration at all
  std::string user, disk;
  while (dir_entry_t* e = dir_read(dir)) {
    // A configuration file is "<name>.cfg", its name ending at the first ".cfg".
    std::string other(e->name, strnlen(e->name, sizeof e->name));
    const size_t ext = other.find(".cfg");
    if (ext == std::string::npos || ext + 4 != other.size()) continue;
    other.resize(ext);
    if (other == name) continue;  // the file this road replaces
    CfgRecord* rec = nullptr;
    if (cfgrec_new(&rec) != 0) continue;
    char msg[512];
    // A file that does not load is refused by the folder's scan, with its box.
    if (std::snprintf(rec->path, sizeof rec->path, "%s\\%s", folder, e->name) <
            static_cast<int>(sizeof rec->path) &&
        cfgrec_load(rec, msg, sizeof msg) == 0) {
      for (const CfgRecDisk* d = rec->disks; d && user.empty(); d = d->next)
        for (int row : rows)
          if (std::strncmp(d->name, shell_.devices()[row].label, sizeof d->name) == 0) {
            user = other;
            disk = d->name;
            break;
          }
    }
    cfgrec_free(&rec);
    if (!user.empty()) break;
  }
  dir_close(dir);
  if (user.empty()) return true;
  // Its creation would write over that file system's disk.
  error_box(dialog_, QStringLiteral("The disk \"%1\" is used by the file system '%2' (%2.cfg).\n\n"
                                    "Choose disks that no other file system uses.")
                         .arg(QString::fromLocal8Bit(disk.c_str()), q(user)));
  return false;
}
