// The device table: the scan's paths whose labels read, with the label each
// was listed with and the identities of every path the scan met, and the
// scan thread's work on them (system-disk flag and drive letters).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disks/diskscan.h"
#include "labeler_shell.h"

namespace {

bool ours(int voltype) { return voltype == XRLABEL_XRFS || voltype == XRLABEL_XRFS_EFI; }

}  // namespace

ListedLabel listed_label_of(const dvhinfo& d, label_buffers* b) {
  dvhinfo seen = d;  // shares d's open handle, which stays d's
  seen.label[0] = '\0';
  seen.flags = (seen.flags & ~DVH_UNUSABLE) | DVH_ACTIVE;
  seen.unusable = 0;
  ListedLabel l;
  l.voltype = XrAnalyzeLabel(&seen, b, 0);
  if (ours(l.voltype)) {
    l.name = seen.label;
    l.size = seen.size;
    l.sector_size = seen.sector_size;
  }
  return l;
}

QString ListedLabel::text() const {
  if (ours(voltype))
    return QStringLiteral("label \"%1\" (%2, %3 sectors of %4 bytes)")
        .arg(display_text(name), QString::fromLatin1(voltype_name(voltype)))
        .arg(static_cast<qlonglong>(size))
        .arg(sector_size);
  return QStringLiteral("no label of this file system (%1)")
      .arg(QString::fromLatin1(voltype_name(voltype)));
}

const LabelerShell::ScannedPath* LabelerShell::scanned(const char* devname) const {
  for (const ScannedPath& p : scanned_)
    if (p.devname == devname) return &p;
  return nullptr;
}

int LabelerShell::label_name_holder(const std::string& name, int i, bool* unsure) const {
  return name_holder(devices_, listed_.data(), device_count_, name, i, unsure);
}

int LabelerShell::name_holder(const dvhinfo* ids, const ListedLabel* labels, int count,
                              const std::string& name, int i, bool* unsure) {
  const auto known = [ids](int k) { return disk_same_lun(ids[k], ids[k]); };
  int doubtful = -1;
  for (int j = 0; j < count; ++j) {
    if (j == i || (i >= 0 && disk_same_lun(ids[j], ids[i]))) continue;
    const ListedLabel& l = labels[j];
    if (!ours(l.voltype) || l.name != name) continue;
    if (i < 0 || (known(i) && known(j))) {
      if (unsure) *unsure = false;
      return j;
    }
    if (doubtful < 0) doubtful = j;
  }
  if (unsure) *unsure = doubtful >= 0;
  return doubtful;
}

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

  std::vector<ListedLabel> listed;
  for (int i = 0; i < count;) {
    dvhinfo* d = &table[i];
    // Known whether or not its label reads: a drive letter may name it.
    scanned_.push_back({d->devname, d->serial, d->inquiry});
    if (d->flags & DVH_ACTIVE) {
      if (XrReadLabel(d, buffers_[0], 3, nullptr) == 0) {
        listed.push_back(listed_label_of(*d, buffers_[0]));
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
  // A path a drive letter names that the scan did not open (its number past
  // the scan's, or the device-path file not listing it) is still a path of
  // some LUN: its identity is asked for here.
  for (const DriveMapEntry& row : drive_map_) {
    dvhinfo probe;
    std::memset(&probe, 0, sizeof probe);
    probe.flags = DVH_ACTIVE;
    std::snprintf(probe.devname, sizeof probe.devname, "PhysicalDrive%d", row.disk_number);
    if (scanned(probe.devname)) continue;
    if (XrOpen_Device(&probe, 0, nullptr) == 0)
      scanned_.push_back({probe.devname, probe.serial, probe.inquiry});
    XrClose_Device(&probe);
  }
  devices_ = table;
  device_count_ = count;
  requests_.resize(static_cast<size_t>(count), zero);
  system_disk_.assign(static_cast<size_t>(count), 0);
  listed_ = std::move(listed);
  return count;
}

void LabelerShell::apply_drive_map(int i) {
  if (i < 0 || i >= device_count_) return;
  dvhinfo* d = &devices_[i];
  for (const DriveMapEntry& row : drive_map_) {
    char name[64];
    std::snprintf(name, sizeof name, "PhysicalDrive%d", row.disk_number);
    // The letter lies on a LUN, whichever path reaches it: the path it names
    // (whether or not that path's label could be read at the scan) tells
    // which LUN by its serial and inquiry.
    bool on_it = std::strcmp(name, d->devname) == 0;
    if (!on_it) {
      const ScannedPath* p = scanned(name);
      on_it = p && disk_same_lun(p->serial.c_str(), p->inquiry.c_str(), d->serial, d->inquiry);
    }
    if (!on_it) continue;
    if (row.system) {
      system_disk_[static_cast<size_t>(i)] = 1;
      std::snprintf(d->label, sizeof d->label, "%s", LABELER_SYSTEM_DISK);
    }
    size_t used = std::strlen(d->drives);
    std::snprintf(d->drives + used, sizeof d->drives - used, "%s%s", used ? "," : "", row.drive);
  }
}
