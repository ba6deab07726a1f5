// Private to the status records, the volume list and the mount passes: the
// host's volumes by NT device, a configured file system's status built from
// its record, and a status built again from an earlier one.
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

// FsStatusQuery(name) for a file system that an earlier status of it
// (known, of the same name: a moment old, or older) showed, at the cost of
// one file system: only known's record and volume are read again. The
// record is the one in the subkey known's record came from while that
// still holds a record of name (else the store is searched as
// FsStatusQuery searches it; none when known had none). The volume is
// known's while it still carries the file system's device; when it does
// not, with search set the whole query looks for it, else there is none
// (the client GUID's name, as a search that finds nothing gives). Without
// known, or with known's volume empty, it is FsStatusQuery.
int FsStatusRequery(const char* name, const FsStatus* known, int search, FsStatus** out);
// Whether the volume (a GUID path) carries the NT device of the file system
// name ("\Device\HyfsDisk_<name>", compared as FsStatusFindVolume compares):
// FsStatusFindVolume's test for one volume it already found.
bool FsStatusVolumeIsOwn(const char* volume, const char* name);

// Appends a node whose new status record carries name (at most
// FSSTATUS_NAME_SIZE - 1 characters), the record given back in *status for
// the caller to fill: 0, or 12 with nothing appended.
int vol_list_append_new(VolList* list, const char* name, FsStatus** status);
