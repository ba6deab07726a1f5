// Private to the status records and the volume list: the host's volumes by
// NT device and a configured file system's status built from its record.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "mountcfg/fsstatus.h"

// A device or volume name folded as their comparisons fold them (ASCII case).
inline std::string fsstatus_folded(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The host's volumes enumerated once, each under its NT device (compared
// without regard to ASCII case): the volume FsStatusFindVolume would find
// for a name, for many names at the cost of one enumeration.
class FsVolumeIndex {
 public:
  // Enumerates the host's volumes now.
  FsVolumeIndex();
  // 0, or the error of the first enumeration call (the index is then empty).
  int status() const { return status_; }
  // The first volume, in enumeration order, whose NT device is device; null
  // when none.
  const std::string* find(const std::string& device) const;

 private:
  int status_ = 0;
  std::unordered_map<std::string, std::string> by_device_;  // folded device -> volume
};

// The status record of a configured file system, built as FsStatusQuery
// builds it by the record's name but from the record itself (*record is
// taken: the status owns it, the caller's pointer is cleared) and with its
// volume found in volumes. 0, or 12 (nothing taken).
int FsStatusFromRecord(MntArgs** record, const FsVolumeIndex& volumes, FsStatus** out);
