// Labelling and unlabelling one device, and carrying the new label state to
// the other paths of the same LUN.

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

}  // namespace

int LabelerDlg::label_one_device(int i, int* warnings) {
  dvhinfo* d = &shell_.devices()[i];
  label_buffers* buffer = shell_.label_buffer(0);
  bool opened = false;
  int result = 0;

  if (shell_.system_disk(i)) {
    shell_.box(nullptr, QStringLiteral("Use of the Operating System Disk is prohibited!"), kError);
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
    int rc = XrOpen_Device(d, 0, nullptr, 1);
    if (rc != 0) {
      shell_.box(nullptr, QStringLiteral("Error opening device - %1").arg(rc), kError);
      result = rc;
    } else {
      opened = true;
      if ((rc = XrReadLabel(d, buffer, 0, nullptr)) != 0) {
        shell_.box(nullptr, QStringLiteral("Error reading device label - %1").arg(rc), kError);
        result = rc;
      } else {
        const int type = d->voltype == 7 || d->voltype == 8 ? d->voltype : 0;
        if ((rc = XrBuildLabel(buffer, d, LABELER_CTQ_DEPTH, 0, type, request.name,
                               request.sectors, 1)) != 0) {
          shell_.box(nullptr, QStringLiteral("Error building device label - %1").arg(rc), kError);
          result = rc;
        } else {
          int flags = 0;
          char* text = nullptr;
          XrLabelWarnings(d, 0, &flags, &text);
          std::free(text);
          int64_t limit = 0;
          if ((rc = XrWriteLabel(d, buffer, 0, &limit)) != 0) {
            refresh_lun_rows(i);
            if (limit != 0) {
              shell_.box(nullptr,
                         QStringLiteral("The system SCSI driver limits this disk to %1 blocks or less")
                             .arg(static_cast<qlonglong>(limit)),
                         kError);
            } else {
              shell_.box(nullptr, QStringLiteral("Error writing device label - %1").arg(rc), kError);
            }
            result = rc;
          } else {
            refresh_lun_rows(i);
            *warnings |= flags;
          }
        }
      }
    }
  }
  if (opened) XrClose_Device(d);
  shell_.rewrite_row(list_, i);
  deselect(i);
  return result;
}

int LabelerDlg::unlabel_one_device(int i) {
  dvhinfo* d = &shell_.devices()[i];
  label_buffers* first = shell_.label_buffer(0);
  label_buffers* work = shell_.label_buffer(1);
  bool opened = false;
  int result = 0;

  if (shell_.system_disk(i)) {
    shell_.box(nullptr, QStringLiteral("Use of the Operating System Disk is prohibited!"), kError);
    return -1;
  }
  int rc = XrOpen_Device(d, 0, nullptr, 1);
  if (rc != 0) {
    shell_.box(nullptr, QStringLiteral("Error opening device - %1").arg(rc), kError);
    result = rc;
  } else {
    opened = true;
    if ((rc = XrReadLabel(d, first, 0, nullptr)) != 0) {
      shell_.box(nullptr, QStringLiteral("Error reading device label - %1").arg(rc), kError);
      result = rc;
    } else {
      label_buffers_copy(work, first);
      rc = XrBuildNullLabel(work, d);
      if (rc == 0) rc = XrWriteLabel(d, work, 0, nullptr);
      if (rc != 0) {
        shell_.box(nullptr, QStringLiteral("Error removing device label - %1").arg(rc), kError);
        result = rc;
      } else {
        d->voltype = 0;
        refresh_lun_rows(i);
      }
    }
  }
  if (opened) XrClose_Device(d);
  // A removed label shows the label and configured columns blank; a device
  // whose label stayed is shown as its record still says.
  shell_.rewrite_row(list_, i, result == 0);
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
    if (!labeler_same_lun(o, d)) continue;
    o.voltype = d.voltype;
    o.max_size = d.max_size;
    o.max_vtoc = d.max_vtoc;
    o.max_efi = d.max_efi;
    o.unusable = d.unusable;
    o.size = d.size;
    std::memcpy(o.label, d.label, sizeof o.label);
    o.flags = (o.flags & ~kPathBits) | (d.flags & kPathBits);
    // Delete and insert at the same place, as the list box does.
    shell_.replace_row(list_, j);
  }
}
