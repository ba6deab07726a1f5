// The drive-letter map: which drive letters lie on which disk, and which
// letter holds the Windows system directory.
#include <cstdio>
#include <cstring>
#include <string>

#include "labeler_shell.h"

namespace {

// The number n of a name that reads as prefix, decimal digits and (when
// given) a text that follows them; false otherwise.
bool read_numbered(const std::string& name, const char* prefix, const char* follow, int* n) {
  size_t plen = std::strlen(prefix);
  if (name.compare(0, plen, prefix) != 0) return false;
  size_t p = plen;
  long v = 0;
  size_t digits = 0;
  while (p < name.size() && name[p] >= '0' && name[p] <= '9' && digits < 9) {
    v = v * 10 + (name[p] - '0');
    ++p;
    ++digits;
  }
  if (digits == 0) return false;
  if (follow && name.compare(p, std::strlen(follow), follow) != 0) return false;
  *n = static_cast<int>(v);
  return true;
}

}  // namespace

int LabelerShell::build_drive_letter_map() {
  drive_map_.clear();
  LabelDriveSource* src = env_.drives;
  if (!src) return 0;

  char system_drive = 0;
  std::string sysdir = src->system_directory();
  if (sysdir.size() >= 2 && sysdir[0] >= 'A' && sysdir[0] <= 'Z' && sysdir[1] == ':')
    system_drive = sysdir[0];

  std::string roots = src->logical_drive_strings();
  size_t pos = 0;
  while (pos < roots.size() && drive_map_.size() < 26) {
    size_t end = roots.find('\0', pos);
    if (end == std::string::npos) end = roots.size();
    std::string root = roots.substr(pos, end - pos);
    pos = end + 1;
    if (root.empty()) break;
    if (root.size() == 3 && root[2] == '\\') root.resize(2);
    if (root.size() != 2 || root[0] < 'A' || root[0] > 'Z' || root[1] != ':') continue;

    std::string target;
    if (!src->query_dos_device(root, &target)) continue;
    int number = -1;
    int volume = -1;
    if (read_numbered(target, "\\Device\\Harddisk", "\\Partition", &number)) {
      // The disk number is in the name.
    } else if (read_numbered(target, "\\Device\\HarddiskVolume", nullptr, &volume)) {
      if (!src->volume_disk_number(root, &number)) continue;
    } else {
      continue;
    }
    if (number < 0) continue;
    DriveMapEntry row{};
    std::snprintf(row.drive, sizeof row.drive, "%s", root.c_str());
    std::snprintf(row.target, sizeof row.target, "%s", target.c_str());
    row.disk_number = number;
    row.system = root[0] == system_drive ? 1 : 0;
    drive_map_.push_back(row);
  }
  return static_cast<int>(drive_map_.size());
}
