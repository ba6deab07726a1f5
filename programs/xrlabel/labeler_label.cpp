// Labelling and unlabelling one device, and carrying the new label state to
// the other paths of the same LUN. A device is written only through a fresh
// open that finds it still the disk its row lists (open_listed_device). The
// LUN, and every label change of the host, is held from that check to the
// end of the write and let go before any box: another labeler's write waits
// only for this one's device I/O, never for the user. Within that hold the
// name is checked again against what the other disks carry now.

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "device_list.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "labeler_dlg.h"
#include "labeler_shell.h"
#include "make_label_dlg.h"
#include "winsim/msgbox.h"

namespace {

constexpr unsigned kError = MB_OK | MB_ICONERROR;

// What a device's record says of its label, as the listing keeps it.
ListedLabel listed_from(const dvhinfo& d) {
  ListedLabel l;
  l.voltype = d.voltype;
  if (d.voltype == XRLABEL_XRFS || d.voltype == XRLABEL_XRFS_EFI) {
    l.name = d.label;
    l.size = d.size;
    l.sector_size = d.sector_size;
  }
  return l;
}

}  // namespace

bool LabelerDlg::open_for_change(int i, label_buffers* b, const char* what, int* result) {
  DeviceChange change;
  int rc = 0;
  const DeviceCheck check = shell_.open_listed_device(i, b, &change, &rc);
  switch (check) {
    case DeviceCheck::Same:
      return true;
    case DeviceCheck::NotOpened:
      shell_.box(nullptr, QStringLiteral("Error opening device - %1").arg(rc), kError);
      *result = rc;
      return false;
    case DeviceCheck::NotRead:
      shell_.box(nullptr, QStringLiteral("Error reading device label - %1").arg(rc), kError);
      *result = rc;
      XrClose_Device(&shell_.devices()[i]);
      return false;
    case DeviceCheck::InUse:
    case DeviceCheck::OtherLun:
      shell_.say_device_changed(nullptr, i, check, change, what);
      *result = -1;
      return false;
    case DeviceCheck::LabelChanged:
      shell_.say_device_changed(nullptr, i, DeviceCheck::LabelChanged, change, what);
      refresh_lun_rows(i);
      *result = -1;
      return false;
  }
  return false;
}

QString LabelerDlg::may_have_changed_text(int i) const {
  char now[512];
  label_state_text(&shell_.devices()[i], now, sizeof now);
  return QStringLiteral("The label of the device \"%1\" may have changed: a write to it did not "
                        "end when cancelled, or what was written could not all be put back."
                        "\n\nIt now reads as %2.")
      .arg(display_text(shell_.devices()[i].devname, sizeof shell_.devices()[i].devname),
           display_text(now, sizeof now));
}

int LabelerDlg::label_one_device(int i, int* warnings) {
  dvhinfo* d = &shell_.devices()[i];
  label_buffers* buffer = shell_.label_buffer(0);
  int result = 0;
  QString error;       // shown once the device is let go
  int taken_row = -1;  // a device found to carry the name meanwhile

  if (shell_.system_disk(i)) {
    error = QStringLiteral("Use of the Operating System Disk is prohibited!");
    result = -1;
  } else {
    MakeLabelDlg dialog(shell_, i, shell_.main_window(), this);
    int r = dialog.begin();
    if (r == 0) r = shell_.env().dialogs->run(&dialog);
    if (r < 1) {
      shell_.box(nullptr, QStringLiteral("Cannot start Progress dialog - %1").arg(r), kError);
      shell_.count_start_error();
    }
    if (r != MAKE_LABEL_CREATE) {
      deselect(i);
      return r;
    }
    const NewLabelRequest& request = shell_.requests()[i];
    if (open_for_change(i, buffer, "label", &result)) {
      int rc = 0;
      const int type = d->voltype == 7 || d->voltype == 8 ? d->voltype : 0;
      const int holder = name_given_meanwhile(i, request, &error);
      if (holder >= 0) {
        taken_row = holder;
        result = -1;
      } else if ((rc = XrBuildLabel(buffer, d, LABELER_CTQ_DEPTH, 0, type, request.name,
                                    request.sectors, 1)) != 0) {
        error = QStringLiteral("Error building device label - %1").arg(rc);
        result = rc;
      } else {
        int flags = 0;
        char* text = nullptr;
        XrLabelWarnings(d, 0, &flags, &text);
        std::free(text);
        int64_t limit = 0;
        if ((rc = XrWriteLabel(d, buffer, 0, &limit)) != 0) {
          if (rc == LABEL_WRITE_CHANGED) {
            shell_.set_listed(i, listed_from(*d));
            error = may_have_changed_text(i);
          } else if (limit != 0) {
            error = QStringLiteral("The system SCSI driver limits this disk to %1 blocks or less")
                        .arg(static_cast<qlonglong>(limit));
          } else {
            error = QStringLiteral("Error writing device label - %1").arg(rc);
          }
          refresh_lun_rows(i);
          result = rc;
        } else {
          shell_.set_listed(i, listed_from(*d));
          refresh_lun_rows(i);
          *warnings |= flags;
        }
      }
      XrClose_Device(d);
      shell_.end_device_change();
    }
  }
  shell_.rewrite_row(list_, i);
  if (taken_row >= 0) shell_.rewrite_row(list_, taken_row);
  if (!error.isEmpty()) shell_.box(nullptr, error, kError);
  deselect(i);
  return result;
}

int LabelerDlg::name_given_meanwhile(int i, const NewLabelRequest& request, QString* error) {
  const std::string name(request.name, strnlen(request.name, sizeof request.name));
  bool unsure = false;
  ListedLabel now;
  const int holder = shell_.label_name_holder_now(name, i, &unsure, &now);
  if (holder < 0) return -1;
  // Make a Label asked about a device without identity listed with the
  // name: the answer (paths of one disk) stands.
  if (unsure && shell_.listed(holder).name == name) return -1;
  if (!(now == shell_.listed(holder))) shell_.take_label_now(holder, now);
  const dvhinfo* table = shell_.devices();
  const QString shown = display_text(name);
  const QString device = display_text(table[i].devname, sizeof table[i].devname);
  const QString other = display_text(table[holder].devname, sizeof table[holder].devname);
  if (!unsure)
    *error = QStringLiteral("The disk name '%1' was given to the device \"%2\", another disk, "
                            "since the list was made.\nA configuration finds a disk by its name: "
                            "two disks cannot share one.\n\nNothing was written. Give the disk "
                            "another name.")
                 .arg(shown, other);
  else
    *error = QStringLiteral("The disk name '%1' was given to the device \"%2\" since the list "
                            "was made.\n\nThe devices \"%2\" and \"%3\" do not say which disks "
                            "they are: they may be two paths to one disk, or two disks.\n\n"
                            "Nothing was written. The list shows the device as it is now; select "
                            "the disk again to say which.")
                 .arg(shown, other, device);
  return holder;
}

int LabelerDlg::unlabel_one_device(int i) {
  dvhinfo* d = &shell_.devices()[i];
  label_buffers* first = shell_.label_buffer(0);
  label_buffers* work = shell_.label_buffer(1);
  int result = 0;
  QString error;  // shown once the device is let go

  if (shell_.system_disk(i)) {
    shell_.box(nullptr, QStringLiteral("Use of the Operating System Disk is prohibited!"), kError);
    return -1;
  }
  if (open_for_change(i, first, "unlabel", &result)) {
    label_buffers_copy(work, first);
    int rc = XrBuildNullLabel(work, d);
    if (rc == 0) rc = XrWriteLabel(d, work, 0, nullptr);
    if (rc == LABEL_WRITE_CHANGED) {
      shell_.set_listed(i, listed_from(*d));
      refresh_lun_rows(i);
      error = may_have_changed_text(i);
      result = rc;
    } else if (rc != 0) {
      error = QStringLiteral("Error removing device label - %1").arg(rc);
      result = rc;
    } else {
      d->voltype = 0;
      shell_.set_listed(i, listed_from(*d));
      refresh_lun_rows(i);
    }
    XrClose_Device(d);
    shell_.end_device_change();
  }
  // A removed label shows the label and configured columns blank; a device
  // whose label stayed is shown as its record still says.
  shell_.rewrite_row(list_, i, result == 0);
  if (!error.isEmpty()) shell_.box(nullptr, error, kError);
  deselect(i);
  return result;
}

void LabelerDlg::refresh_lun_rows(int index) {
  dvhinfo* table = shell_.devices();
  const dvhinfo& d = table[index];
  constexpr uint32_t kPathBits = DVH_ACTIVE | DVH_PASSIVE | DVH_TOO_LARGE | DVH_UNUSABLE;
  for (int j = 0; j < shell_.device_count(); ++j) {
    if (j == index) continue;
    dvhinfo& o = table[j];
    if (!disk_same_lun(o, d)) continue;
    o.voltype = d.voltype;
    o.max_size = d.max_size;
    o.max_vtoc = d.max_vtoc;
    o.max_efi = d.max_efi;
    o.unusable = d.unusable;
    o.size = d.size;
    std::memcpy(o.label, d.label, sizeof o.label);
    o.flags = (o.flags & ~kPathBits) | (d.flags & kPathBits);
    shell_.set_listed(j, shell_.listed(index));
    // Delete and insert at the same place, as the list box does.
    shell_.replace_row(list_, j);
  }
}
