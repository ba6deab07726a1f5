// File-system status records: building, volume lookup and formatting; see
// fsstatus.h.
#include "mountcfg/fsstatus.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "mountcfg/fsstatus_private.h"
#include "mountcfg/fstab.h"
#include "mountcfg/fstab_private.h"
#include "mountcfg/msgbuf.h"
#include "winsim/errors.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

const char* const HYFS_DEVICE_PREFIX = "\\Device\\HyfsDisk_";
const char* const FSSTATUS_NOT_MAPPED = "_NOT_MAPPED_";

namespace {

// Volume names as the enumeration hands them to FsStatusFindVolume.
constexpr DWORD kFindVolumeName = 128;
// A DOS device's target as a multi-string: a device path and two NULs.
constexpr DWORD kDosTarget = FSSTATUS_DEVICE_SIZE + 1;

// The mount points of a volume into field: the whole list when it fits, else
// its first entries that fit whole; always closed by an empty entry. Empty
// when the volume does not answer.
void volume_mount_points(const char* volume_name, char (&field)[FSSTATUS_MOUNTS_SIZE]) {
  memset(field, 0, sizeof field);
  DWORD needed = 0;
  if (GetVolumePathNamesForVolumeNameA(volume_name, field, sizeof field, &needed)) return;
  memset(field, 0, sizeof field);
  if (GetLastError() != ERROR_MORE_DATA || needed <= sizeof field) return;
  std::string all(needed, '\0');
  if (!GetVolumePathNamesForVolumeNameA(volume_name, all.data(), needed, &needed)) return;
  size_t off = 0, kept = 0;
  while (off < all.size() && all[off] != '\0') {
    size_t n = strnlen(all.data() + off, all.size() - off);
    if (kept + n + 2 > sizeof field) break;  // the entry, its NUL and the list's
    memcpy(field + kept, all.data() + off, n);
    kept += n + 1;
    off += n + 1;
  }
}

// The entries of a status record's multi-string of mount points, bounded by
// the field.
template <typename F>
void for_each_mount_point(const char (&field)[FSSTATUS_MOUNTS_SIZE], F f) {
  size_t off = 0;
  while (off < sizeof field && field[off] != '\0') {
    size_t n = strnlen(field + off, sizeof field - off);
    if (off + n >= sizeof field) return;  // unterminated: ignore the rest
    if (!f(field + off)) return;
    off += n + 1;
  }
}

// The NT device of a file system's volume: the prefix and the name.
std::string device_of(const char* name, size_t max) {
  return std::string(HYFS_DEVICE_PREFIX) + std::string(name, strnlen(name, max));
}

// What a status record takes once its volume name is set (FsStatusFindVolume
// or the same from an index): the volume's mount points and details, and for
// a configured file system whose volume gave no device, its device by its
// name.
void complete_status(FsStatus* s) {
  if (s->volume[0]) VolGetInfo(s->volume, s);
  if (!s->device[0] && s->mntargs && s->mntargs->fsname[0]) {
    const std::string device = device_of(s->mntargs->fsname, MNT_TEXT_SIZE - 1);
    xstrcopy(s->device, sizeof s->device, device.c_str(), device.size());
  }
}

// The fields VolGetInfo fills, back as a new record of name has them.
void clear_volume_fields(FsStatus* s, const char* name) {
  xstrcopy(s->name, sizeof s->name, name, FSSTATUS_NAME_SIZE - 1);
  memset(s->device, 0, sizeof s->device);
  memset(s->mount_points, 0, sizeof s->mount_points);
  memset(s->volume, 0, sizeof s->volume);
  memset(s->fs_type, 0, sizeof s->fs_type);
  s->drive_type = s->serial = s->max_component = s->fs_flags = 0;
}

}  // namespace

int FsStatusNew(FsStatus** out) {
  if (!out) return W_EINVAL;
  auto* s = static_cast<FsStatus*>(XR_ALLOC(sizeof(FsStatus)));
  *out = s;
  if (!s) return W_ENOMEM;
  memset(s, 0, sizeof *s);
  return 0;
}

void FsStatusFree(FsStatus** status) {
  if (!status || !*status) return;
  FsStatus* s = *status;
  *status = nullptr;
  MntArgsFree(&s->mntargs);
  XR_FREE(s);
}

void FsStatusGuidVolumeName(const uint8_t g[16], char* out, int size) {
  if (!out || size < 1) return;
  snprintf(out, static_cast<size_t>(size),
           "\\\\?\\Volume{%2.2x%2.2x%2.2x%2.2x-%2.2x%2.2x-%2.2x%2.2x-%2.2x%2.2x-"
           "%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x}\\",
           g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
           g[14], g[15]);
}

void VolGetInfo(const char* volume_name, FsStatus* s) {
  if (!s || !volume_name) return;
  volume_mount_points(volume_name, s->mount_points);

  const char* first = s->mount_points;
  s->drive_type = first[0] ? GetDriveTypeA(first) : 0;
  if ((first[0] == 'A' && first[1] == ':' && first[2] == '\\') || s->drive_type == DRIVE_CDROM)
    return;  // floppy and CD drives are not asked further

  // The label and type land in the record only from a call that answered.
  char label[FSSTATUS_NAME_SIZE];
  char fs_type[FSSTATUS_FSTYPE_SIZE];
  DWORD serial = 0, max_component = 0, flags = 0;
  bool answered = GetVolumeInformationA(volume_name, label, sizeof label, &serial, &max_component,
                                        &flags, fs_type, sizeof fs_type) != FALSE;
  if (!answered) {
    for_each_mount_point(s->mount_points, [&](const char* mp) {
      answered = GetVolumeInformationA(mp, label, sizeof label, &serial, &max_component, &flags,
                                       fs_type, sizeof fs_type) != FALSE;
      return !answered;
    });
  }
  if (answered) {
    xstrcopy(s->name, sizeof s->name, label, sizeof label);
    xstrcopy(s->fs_type, sizeof s->fs_type, fs_type, sizeof fs_type);
    s->serial = serial;
    s->max_component = max_component;
    s->fs_flags = flags;
  }

  for_each_mount_point(s->mount_points, [&](const char* mp) {
    std::string dos(mp);
    if (!dos.empty() && dos.back() == '\\') dos.pop_back();
    char target[kDosTarget];
    if (QueryDosDeviceA(dos.c_str(), target, sizeof target) != 0) {
      xstrcopy(s->device, sizeof s->device, target, sizeof target);
      return false;
    }
    if (GetLastError() == ERROR_FILE_NOT_FOUND)
      xstrcopy(s->device, sizeof s->device, FSSTATUS_NOT_MAPPED, 64);
    return true;
  });
  // A volume no mount point names (detached, or only on folders) still
  // answers by its own name, so a detached volume can be told from a gone one.
  if (s->device[0] == '\0' || strcmp(s->device, FSSTATUS_NOT_MAPPED) == 0) {
    std::string own(volume_name);
    if (own.size() > 5 && own.compare(0, 4, "\\\\?\\") == 0 && own.back() == '\\') {
      own = own.substr(4, own.size() - 5);
      char target[kDosTarget];
      if (QueryDosDeviceA(own.c_str(), target, sizeof target) != 0)
        xstrcopy(s->device, sizeof s->device, target, sizeof target);
    }
  }
}

int FsStatusFindVolume(FsStatus* s) {
  if (!s) return W_EINVAL;
  s->volume[0] = '\0';
  const std::string target = device_of(s->name, FSSTATUS_NAME_SIZE);
  char name[kFindVolumeName];
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  if (find == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  bool found = false;
  FsStatus scratch;
  do {
    memset(&scratch, 0, sizeof scratch);
    VolGetInfo(name, &scratch);
    // NT device names, like the file-system names they carry, are one
    // name whatever their case; compared whole.
    if (strncasecmp(scratch.device, target.c_str(), sizeof scratch.device) == 0) {
      found = true;
      break;
    }
  } while (FindNextVolumeA(find, name, sizeof name));
  FindVolumeClose(find);
  if (found) {
    xstrcopy(s->volume, sizeof s->volume, name, sizeof name);
    return 0;
  }
  // A configured file system's volume carries its client GUID as its name;
  // a mount uses it when the new volume is not yet listed.
  if (s->mntargs) FsStatusGuidVolumeName(s->mntargs->client_guid, s->volume, sizeof s->volume);
  return ERROR_FILE_NOT_FOUND;
}

int FsStatusQuery(const char* name, FsStatus** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  // A name no record can hold is no file system's: cut, it would be
  // another's.
  if (name && strnlen(name, FSSTATUS_NAME_SIZE) >= size_t(FSSTATUS_NAME_SIZE)) return W_ENAMETOOLONG;
  FsStatus* s = nullptr;
  if (FsStatusNew(&s) != 0) return W_ENOMEM;
  // The whole name a mount record holds: a cut name would be another file
  // system's (or none's) record and volume.
  xstrcopy(s->name, sizeof s->name, name ? name : "", FSSTATUS_NAME_SIZE - 1);
  if (FstabFindByFsname(s->name, &s->mntargs) != 0) s->mntargs = nullptr;
  (void)FsStatusFindVolume(s);
  complete_status(s);
  *out = s;
  return 0;
}

FsVolumeIndex::FsVolumeIndex() {
  char name[kFindVolumeName];
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  if (find == INVALID_HANDLE_VALUE) {
    status_ = static_cast<int>(GetLastError());
    return;
  }
  FsStatus scratch;
  do {
    memset(&scratch, 0, sizeof scratch);
    VolGetInfo(name, &scratch);
    // The first volume of a device is the one a search finds.
    const std::string device(scratch.device, strnlen(scratch.device, sizeof scratch.device));
    by_device_.emplace(fsstatus_folded(device), std::string(name, strnlen(name, sizeof name)));
  } while (FindNextVolumeA(find, name, sizeof name));
  FindVolumeClose(find);
}

const std::string* FsVolumeIndex::find(const std::string& device) const {
  auto it = by_device_.find(fsstatus_folded(device));
  return it == by_device_.end() ? nullptr : &it->second;
}

namespace {

// A status record as FsStatusQuery builds it for name (len characters), with
// record (taken when not null) as its mount record and its volume found in
// volumes. 0, or 12 (nothing taken).
int status_from(const char* name, size_t len, MntArgs** record, const FsVolumeIndex& volumes,
                FsStatus** out) {
  FsStatus* s = nullptr;
  if (FsStatusNew(&s) != 0) return W_ENOMEM;
  xstrcopy(s->name, sizeof s->name, name, len);
  if (record) {
    s->mntargs = *record;
    *record = nullptr;
  }
  // The volume name as FsStatusFindVolume sets it: the volume found, else
  // the client GUID's; none when the volumes could not be enumerated.
  if (volumes.status() == 0) {
    if (const std::string* volume = volumes.find(device_of(s->name, FSSTATUS_NAME_SIZE)))
      xstrcopy(s->volume, sizeof s->volume, volume->c_str(), volume->size());
    else if (s->mntargs)
      FsStatusGuidVolumeName(s->mntargs->client_guid, s->volume, sizeof s->volume);
  }
  complete_status(s);
  *out = s;
  return 0;
}

// FsStatusQuery(name) from what an earlier look found for the file system:
// the subkey its record lay in (null: it had none) and its volume (the one
// found, else the one its client GUID names, else empty: none). See
// FsStatusRequery.
int requery(const char* name, const char* subkey, const char* volume, bool search,
            FsStatus** out) {
  *out = nullptr;
  if (name && strnlen(name, FSSTATUS_NAME_SIZE) >= size_t(FSSTATUS_NAME_SIZE)) return W_ENAMETOOLONG;
  const char* text = name ? name : "";
  FsStatus* s = nullptr;
  if (FsStatusNew(&s) != 0) return W_ENOMEM;
  xstrcopy(s->name, sizeof s->name, text, FSSTATUS_NAME_SIZE - 1);
  if (subkey && FstabFindByFsnameAt(subkey, s->name, &s->mntargs) != 0) s->mntargs = nullptr;
  // The volume found before is the file system's only while it carries the
  // file system's device (compared as FsStatusFindVolume compares).
  bool own = false;
  if (volume[0]) {
    const std::string target = device_of(s->name, FSSTATUS_NAME_SIZE);
    xstrcopy(s->volume, sizeof s->volume, volume, FSSTATUS_VOLUME_SIZE - 1);
    VolGetInfo(s->volume, s);
    own = strncasecmp(s->device, target.c_str(), sizeof s->device) == 0;
    if (!own) clear_volume_fields(s, text);
  }
  if (own) {
    *out = s;
    return 0;
  }
  if (search) {
    // The volume may be anywhere now: the whole query looks.
    FsStatusFree(&s);
    return FsStatusQuery(name, out);
  }
  // None, as a search that finds no volume leaves it.
  if (s->mntargs) FsStatusGuidVolumeName(s->mntargs->client_guid, s->volume, sizeof s->volume);
  complete_status(s);
  *out = s;
  return 0;
}

}  // namespace

bool FsStatusVolumeIsOwn(const char* volume, const char* name) {
  if (!volume || !volume[0]) return false;
  FsStatus scratch;
  memset(&scratch, 0, sizeof scratch);
  VolGetInfo(volume, &scratch);
  const std::string target = device_of(name ? name : "", FSSTATUS_NAME_SIZE);
  return strncasecmp(scratch.device, target.c_str(), sizeof scratch.device) == 0;
}

int FsStatusRequery(const char* name, const FsStatus* known, int search, FsStatus** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  // Without a volume name the record does not say whether the volumes were
  // looked at.
  if (!known || !known->volume[0]) return FsStatusQuery(name, out);
  char subkey[sizeof(MntArgs::fstab_key)];
  if (known->mntargs)
    xstrcopy(subkey, sizeof subkey, known->mntargs->fstab_key, sizeof subkey - 1);
  char volume[FSSTATUS_VOLUME_SIZE];
  xstrcopy(volume, sizeof volume, known->volume, sizeof volume - 1);
  return requery(name, known->mntargs ? subkey : nullptr, volume, search != 0, out);
}

int FsStatusFromRecord(MntArgs** record, const FsVolumeIndex& volumes, FsStatus** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  if (!record || !*record) return W_EINVAL;
  return status_from((*record)->fsname, FSSTATUS_NAME_SIZE - 1, record, volumes, out);
}

FsStatusBatch::FsStatusBatch(const std::vector<std::string>& names)
    : records_(FstabFindEachByFsname(names)) {
  if (!names.empty()) volumes_ = std::make_unique<FsVolumeIndex>();
}

FsStatusBatch::~FsStatusBatch() {
  for (auto& [name, record] : records_) MntArgsFree(&record);
}

int FsStatusBatch::query(const char* name, FsStatus** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  if (name && strnlen(name, FSSTATUS_NAME_SIZE) >= size_t(FSSTATUS_NAME_SIZE)) return W_ENAMETOOLONG;
  if (!volumes_) return FsStatusQuery(name, out);  // built for no names
  const char* text = name ? name : "";
  // Each status gets its own copy of the record, as each query reads its own.
  MntArgs* record = nullptr;
  auto it = records_.find(fsstatus_folded(text));
  if (it != records_.end() && !(record = MntArgsDup(it->second))) return W_ENOMEM;
  int rc = status_from(text, FSSTATUS_NAME_SIZE - 1, &record, *volumes_, out);
  MntArgsFree(&record);
  return rc;
}

int FsStatusBatch::fresh(const char* name, FsStatus** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  if (!volumes_ || volumes_->status() != 0) return FsStatusQuery(name, out);
  if (name && strnlen(name, FSSTATUS_NAME_SIZE) >= size_t(FSSTATUS_NAME_SIZE)) return W_ENAMETOOLONG;
  const char* text = name ? name : "";
  auto it = records_.find(fsstatus_folded(text));
  const MntArgs* record = it != records_.end() ? it->second : nullptr;
  // The volume as query finds it: by the device, else the client GUID's.
  char volume[FSSTATUS_VOLUME_SIZE] = "";
  if (const std::string* found = volumes_->find(device_of(text, FSSTATUS_NAME_SIZE)))
    xstrcopy(volume, sizeof volume, found->c_str(), found->size());
  else if (record)
    FsStatusGuidVolumeName(record->client_guid, volume, sizeof volume);
  char subkey[sizeof(MntArgs::fstab_key)];
  if (record) xstrcopy(subkey, sizeof subkey, record->fstab_key, sizeof subkey - 1);
  return requery(text, record ? subkey : nullptr, volume, false, out);
}

int FsStatusBatch::Query(void* batch, const char* name, FsStatus** out) {
  return static_cast<FsStatusBatch*>(batch)->query(name, out);
}

void FsStatusFormat(const FsStatus* s, int size, char* buffer) {
  if (!buffer || size < 1) return;
  buffer[0] = '\0';
  if (!s || size < 3) return;
  // The block keeps two bytes of the buffer free.
  int limit = size - 2;
  auto drive_text = [](uint32_t type) {
    switch (type) {
      case 1: return "<Not Mounted>";
      case 2: return "Removable";
      case 3: return "Fixed";
      case 4: return "Network";
      case 5: return "CD/DVD";
      case 6: return "RAMDisk";
      default: return "Type=Unknown";
    }
  };
  const char* first = s->mount_points[sizeof s->mount_points - 1] == '\0' ? s->mount_points : "";
  msg_append(buffer, limit, "\nWinMntPnts='%s' ", first);
  msg_append(buffer, limit, "DRVRNM='%.*s' ", FSSTATUS_FSTYPE_SIZE, s->fs_type);
  msg_append(buffer, limit, "FS='%.*s' ", FSSTATUS_NAME_SIZE, s->name);
  msg_append(buffer, limit, "Type='%s' ", drive_text(s->drive_type));
  bool skip_first = true;
  for_each_mount_point(s->mount_points, [&](const char* mp) {
    if (!skip_first) msg_append(buffer, limit, "\n     Alt: '%s' ", mp);
    skip_first = false;
    return true;
  });
  msg_append(buffer, limit, "\n    DiskDevPath='%.*s' ", FSSTATUS_DEVICE_SIZE, s->device);
  msg_append(buffer, limit, "\n    VolPth='%.*s' ", FSSTATUS_VOLUME_SIZE, s->volume);
}

char PathStripSlash(char* path) {
  if (!path) return '\0';
  size_t n = strlen(path);
  if (n == 0 || path[n - 1] != '\\') return '\0';
  path[n - 1] = '\0';
  return '\\';
}

void PathAddSlash(char* path) {
  if (!path) return;
  size_t n = strlen(path);
  if (n == 0 || path[n - 1] == '\\') return;
  path[n] = '\\';
  path[n + 1] = '\0';
}

int FsStatusOwnerQuery(const char* fsname, MntOwnerStatus* out) {
  if (!out) return W_EINVAL;
  memset(out, 0, sizeof *out);
  FsStatus* s = nullptr;
  int rc = FsStatusQuery(fsname, &s);
  if (rc != 0) return rc;
  static_assert(sizeof out->mount_points == sizeof s->mount_points);
  static_assert(sizeof out->volume == sizeof s->volume);
  memcpy(out->mount_points, s->mount_points, sizeof out->mount_points);
  memcpy(out->volume, s->volume, sizeof out->volume);
  if (s->mntargs) {
    out->configured = 1;
    xstrcopy(out->mntpoint, sizeof out->mntpoint, s->mntargs->mntpoint, MNT_TEXT_SIZE - 1);
  }
  FsStatusFree(&s);
  return 0;
}

