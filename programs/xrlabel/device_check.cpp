// Before a change: is the device still the disk the list shows?
//
// Between the scan and the moment a label is written, paths may be numbered
// anew (the name of the row then leads to another LUN) and another program
// may label or unlabel the disk. A change is made only through a fresh open
// of the row's path whose LUN is the one listed and whose label reads as
// listed, held from before that read until the change is made (lunlock.h);
// otherwise nothing is written and the box says what changed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disks/label.h"
#include "labeler_shell.h"
#include "winsim/msgbox.h"

namespace {

// The identity a path showed at its open: its LUN's serial and inquiry
// texts, and the capacity and sector size the LUN reports. Equal texts are
// the evidence there is of the same LUN (a LUN without a serial number
// cannot be told from another of its model and size).
bool same_disk(const dvhinfo& listed, const dvhinfo& now) {
  return std::strncmp(listed.serial, now.serial, sizeof listed.serial) == 0 &&
         std::strncmp(listed.inquiry, now.inquiry, sizeof listed.inquiry) == 0 &&
         listed.raw_capacity == now.raw_capacity && listed.geom.bps == now.geom.bps;
}

QString identity_text(const dvhinfo& d) {
  return QStringLiteral("serial \"%1\", inquiry \"%2\", %3 blocks of %4 bytes")
      .arg(display_text(d.serial, sizeof d.serial), display_text(d.inquiry, sizeof d.inquiry))
      .arg(static_cast<qlonglong>(d.raw_capacity))
      .arg(d.geom.bps);
}

}  // namespace

DeviceCheck LabelerShell::open_listed_device(int i, label_buffers* b, DeviceChange* change,
                                             int* rc) {
  dvhinfo* d = &devices_[i];
  *rc = 0;
  // Opened as a copy: a path that leads elsewhere now must not change the
  // record of the disk the row lists.
  dvhinfo fresh = *d;
  fresh.handle = nullptr;
  if ((*rc = XrOpen_Device(&fresh, 0, nullptr, 1)) != 0) {
    XrClose_Device(&fresh);
    return DeviceCheck::NotOpened;
  }
  change->listed = listed(i);
  if (!same_disk(*d, fresh)) {
    XrClose_Device(&fresh);
    change->found = fresh;
    return DeviceCheck::OtherLun;
  }
  *d = fresh;
  // Held before the label is read: what is judged below stays so until the
  // change is made (end_device_change).
  if (const int e = lun_hold_.take(*d)) {
    *rc = e;
    if (e != EBUSY) return DeviceCheck::NotRead;
    XrClose_Device(d);
    return DeviceCheck::InUse;
  }
  if ((*rc = XrReadLabel(d, b, 0, nullptr)) != 0) {
    lun_hold_.release();
    return DeviceCheck::NotRead;
  }
  const ListedLabel now = listed_label_of(*d, b);
  change->now = now;
  if (now == change->listed) return DeviceCheck::Same;
  lun_hold_.release();
  // Another program changed the label: the row shows what is there now.
  take_label_now(i, now);
  XrClose_Device(d);
  return DeviceCheck::LabelChanged;
}

void LabelerShell::take_label_now(int i, const ListedLabel& now) {
  dvhinfo* d = &devices_[i];
  d->voltype = now.voltype;
  d->size = now.size;
  if (now.sector_size) d->sector_size = now.sector_size;
  std::snprintf(d->label, sizeof d->label, "%s", now.name.c_str());
  set_listed(i, now);
}

int LabelerShell::label_name_holder_now(const std::string& name, int i, bool* unsure,
                                        ListedLabel* now) {
  std::vector<dvhinfo> ids(devices_, devices_ + device_count_);
  std::vector<ListedLabel> labels = listed_;
  label_buffers* b = label_buffers_alloc();
  if (!b) {  // nothing can be read: the listing
    const int holder = label_name_holder(name, i, unsure);
    if (holder >= 0 && now) *now = listed(holder);
    return holder;
  }
  for (int j = 0; j < device_count_; ++j) {
    dvhinfo& o = ids[static_cast<size_t>(j)];
    o.handle = nullptr;
    if (j == i || disk_same_lun(devices_[j], devices_[i])) continue;
    // The device's own record stays as listed: only the name check reads it.
    if (XrOpen_Device(&o, 0, nullptr, 1) == 0 && XrReadLabel(&o, b, 0, nullptr) == 0) {
      labels[static_cast<size_t>(j)] = listed_label_of(o, b);
    } else {
      std::memcpy(o.serial, devices_[j].serial, sizeof o.serial);
      std::memcpy(o.inquiry, devices_[j].inquiry, sizeof o.inquiry);
    }
    XrClose_Device(&o);
  }
  label_buffers_free(b);
  const int holder = name_holder(ids.data(), labels.data(), device_count_, name, i, unsure);
  if (holder >= 0 && now) *now = labels[static_cast<size_t>(holder)];
  return holder;
}

QString LabelerShell::device_changed_text(int i, DeviceCheck why, const DeviceChange& change,
                                         const char* what) const {
  const dvhinfo& d = devices_[i];
  const QString device = display_text(d.devname, sizeof d.devname);
  if (why == DeviceCheck::InUse)
    return QStringLiteral("The device \"%1\" is in use by another program: its disk is held for "
                          "a label change or a file system's creation.\n\nNothing was written. "
                          "Try again to %2 it when that program has finished.")
        .arg(device, QString::fromLatin1(what));
  if (why == DeviceCheck::OtherLun)
    return QStringLiteral("The device \"%1\" no longer leads to the disk it was listed with.\n\n"
                          "Listed: %2.\nNow: %3.\n\nNothing was written. Start the program "
                          "again to list the disks as they are now.")
        .arg(device, identity_text(d), identity_text(change.found));
  return QStringLiteral("The label of the device \"%1\" was changed by another program since it "
                        "was listed.\n\nListed: %2.\nNow: %3.\n\nNothing was written. The list "
                        "shows the device as it is now; select it again to %4 it.")
      .arg(device, change.listed.text(), change.now.text(), QString::fromLatin1(what));
}

void LabelerShell::say_device_changed(QWidget* owner, int i, DeviceCheck why,
                                      const DeviceChange& change, const char* what) {
  box(owner, device_changed_text(i, why, change, what), MB_OK | MB_ICONWARNING);
}
