// The device table: the scan's paths whose labels read, and the scan
// thread's work on them (system-disk flag and drive letters).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disks/diskscan.h"
#include "labeler_shell.h"

int LabelerShell::build_device_table() {
  free_table();
  dvhinfo* table = nullptr;
  int count = 0;
  env_.disks->scan(&table, &count);
  if (count <= 0 || !table) {
    std::free(table);
    return 0;
  }
  NewLabelRequest zero{};
  requests_.assign(static_cast<size_t>(count), zero);

  for (int i = 0; i < count;) {
    dvhinfo* d = &table[i];
    if (d->flags & DVH_ACTIVE) {
      if (XrReadLabel(d, buffers_[0], 3, nullptr) == 0) {
        d->voltype = XrAnalyzeLabel(d, buffers_[0], 3);
        if ((d->voltype == 7 || d->voltype == 8) && (d->flags & DVH_ACTIVE))
          verify_lun_readable(d, 0, 0);
        ++i;
        continue;
      }
      // The failed read cleared the path flags: the path is dropped below.
    }
    XrClose_Device(d);
    std::memmove(d, d + 1, sizeof(dvhinfo) * static_cast<size_t>(count - i - 1));
    --count;
  }
  for (int i = 0; i < count; ++i) XrClose_Device(&table[i]);
  devices_ = table;
  device_count_ = count;
  requests_.resize(static_cast<size_t>(count), zero);
  system_disk_.assign(static_cast<size_t>(count), 0);
  return count;
}

void LabelerShell::apply_drive_map(int i) {
  if (i < 0 || i >= device_count_) return;
  dvhinfo* d = &devices_[i];
  for (const DriveMapEntry& row : drive_map_) {
    char name[64];
    std::snprintf(name, sizeof name, "PhysicalDrive%d", row.disk_number);
    if (std::strcmp(name, d->devname) != 0) continue;
    if (row.system) {
      // A label written through another path of the system disk's LUN
      // would land on the system disk all the same: every path of it is
      // the system disk. A device without a serial number is no evidence of
      // a shared LUN (two disks of one model would compare equal).
      for (int j = 0; j < device_count_; ++j) {
        dvhinfo* o = &devices_[j];
        if (j != i && (!d->serial[0] || !labeler_same_lun(*o, *d))) continue;
        system_disk_[static_cast<size_t>(j)] = 1;
        std::snprintf(o->label, sizeof o->label, "%s", LABELER_SYSTEM_DISK);
      }
    }
    size_t used = std::strlen(d->drives);
    std::snprintf(d->drives + used, sizeof d->drives - used, "%s%s", used ? "," : "", row.drive);
  }
}
