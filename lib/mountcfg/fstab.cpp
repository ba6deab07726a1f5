// The Fstab registry store: reading, writing, deleting and enumerating the
// mount records of the configured file systems.
#include "mountcfg/fstab.h"

#include <strings.h>

#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/startup/root.h"
#include "mountcfg/fsstatus_private.h"
#include "mountcfg/fstab_private.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mount.h"
#include "mountcfg/regval.h"
#include "winsim/guid.h"
#include "winsim/status.h"

const char* const FSTAB_KEY = "System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\Fstab";
const char* const FSTAB_VALUE_MOUNTOPTIONS = "MountOptions";
const char* const FSTAB_VALUE_MOUNTOPTIONS2 = "MountOptions2";
const char* const FSTAB_VALUE_GUID = "GuidWinClient";
const char* const FSTAB_VALUE_LASTERR = "LastErr";
const char* const FSTAB_VALUE_LASTERRTM = "LastErrTm";
const char* const FSTAB_SUBKEY_PROXYGLOBAL = "ProxyGlobal";
const char* const FSTAB_SUBKEY_NICS = "Nics";

namespace {

// Rows the masked reader leaves alone: the options pair and the 64-bit rows
// stored in 32 bits are read on their own; MaxDma and MaxIODev are never kept.
bool read_skips(const char* reg_name) {
  static const char* const kSkip[] = {"MountOptions64", "BufCacheAutoDmaRdLen",
                                      "BufCacheAutoDmaWrtLen", "MaxNPPoolMBs",
                                      "MaxDma", "MaxIODev"};
  for (const char* s : kSkip)
    if (strcmp(s, reg_name) == 0) return true;
  return false;
}

// 64-bit rows the store keeps as the low 32 bits in a DWORD.
bool stored_low_half(const char* reg_name) {
  return strcmp(reg_name, "BufCacheAutoDmaRdLen") == 0 ||
         strcmp(reg_name, "BufCacheAutoDmaWrtLen") == 0 || strcmp(reg_name, "MaxNPPoolMBs") == 0;
}

bool never_stored(const char* reg_name) {
  return strcmp(reg_name, "MaxDma") == 0 || strcmp(reg_name, "MaxIODev") == 0;
}

bool is_missing(int rc) { return rc == ERROR_FILE_NOT_FOUND; }

// Reads the options of the table rows stored as plain values.
int read_rows(HKEY k, MntArgs* r) {
  for (const MntDesc* row = MntDescTable; row->type != MNTDESC_TYPE_END; ++row) {
    if (!row->reg_name || read_skips(row->reg_name)) continue;
    int width = MntDescWidth(row);
    if (width == 0) continue;  // texts are read on their own
    int rc;
    uint64_t value = 0;
    if (width == 8) {
      rc = RegKeyReadQword(k, row->reg_name, &value);
    } else {
      DWORD v = 0;
      rc = RegKeyReadDword(k, row->reg_name, &v);
      value = v;
    }
    if (is_missing(rc)) continue;
    if (rc != 0) return rc;
    // The store keeps the 16-bit options as DWORDs: one its field cannot
    // hold is refused, not read as its low bits (65548 Threads is not 12).
    if (width < 4 && value >> (8 * width) != 0) return W_ERANGE;
    MntDescSet(row, r, value);
  }
  return 0;
}

int read_record(HKEY k, const char* subkey, MntArgs* r) {
  int rc = read_rows(k, r);
  if (rc != 0) return rc;

  rc = RegKeyReadString(k, "Fsname", sizeof r->fsname, r->fsname);
  if (is_missing(rc)) return ERROR_INVALID_NAME;
  if (rc != 0) return rc;

  rc = RegKeyReadString(k, "MntPoint", sizeof r->mntpoint, r->mntpoint);
  if (is_missing(rc))
    xstrcopy(r->mntpoint, sizeof r->mntpoint, subkey);
  else if (rc != 0)
    return rc;

  DWORD half = 0;
  rc = RegKeyReadDword(k, FSTAB_VALUE_MOUNTOPTIONS2, &half);
  if (rc == 0)
    r->mntoptions = (r->mntoptions & 0xFFFFFFFFull) | (uint64_t{half} << 32);
  else if (!is_missing(rc))
    return rc;
  rc = RegKeyReadDword(k, FSTAB_VALUE_MOUNTOPTIONS, &half);
  if (rc == 0)
    r->mntoptions = (r->mntoptions & ~0xFFFFFFFFull) | half;
  else if (!is_missing(rc))
    return rc;
  r->mntoptions |= MNTOPT_ALWAYS;

  char disp[MNT_TEXT_SIZE];
  rc = RegKeyReadString(k, "FsDispName", sizeof disp, disp);
  if (rc == 0)
    xstrcopy(r->fsdispname, sizeof r->fsdispname, disp[0] ? disp : r->fsname);
  else if (!is_missing(rc))
    return rc;

  struct LowHalf {
    const char* name;
    uint64_t* field;
  } const low[] = {{"BufCacheAutoDmaRdLen", &r->auto_dma_read_length},
                   {"BufCacheAutoDmaWrtLen", &r->auto_dma_write_length},
                   {"MaxNPPoolMBs", &r->MaxNPPoolMBs}};
  for (const LowHalf& l : low) {
    DWORD v = 0;
    rc = RegKeyReadDword(k, l.name, &v);
    if (rc == 0)
      *l.field = v;
    else if (!is_missing(rc))
      return rc;
  }

  rc = FstabReadGuid(k, r);
  if (rc != 0) return rc;
  rc = fstab_read_dlan(k, r);
  if (rc != 0) return rc;

  r->syslog = MntArgsSysLogLevel();
  return 0;
}

// Writes or deletes the values of the table rows under the mask.
int write_rows(HKEY k, const MntArgs* r, uint64_t mask) {
  for (const MntDesc* row = MntDescTable; row->type != MNTDESC_TYPE_END; ++row) {
    if (!row->reg_name || never_stored(row->reg_name)) continue;
    if (row->type < MNTDESC_TYPE_U8 || row->type > MNTDESC_TYPE_TEXT) return W_EAGAIN;
    bool selected = (mask & mnt_bit(row->bit)) != 0;
    int rc = 0;
    if (row->bit == MNTBIT_MNTOPTIONS) {
      if (selected) {
        uint64_t opts = r->mntoptions | MNTOPT_ALWAYS;
        rc = RegKeyWriteDword(k, FSTAB_VALUE_MOUNTOPTIONS, static_cast<DWORD>(opts));
        if (rc == 0)
          rc = RegKeyWriteDword(k, FSTAB_VALUE_MOUNTOPTIONS2, static_cast<DWORD>(opts >> 32));
      } else {
        rc = RegKeyDeleteValue(k, FSTAB_VALUE_MOUNTOPTIONS);
        if (rc == 0) rc = RegKeyDeleteValue(k, FSTAB_VALUE_MOUNTOPTIONS2);
      }
    } else if (!selected) {
      rc = RegKeyDeleteValue(k, row->reg_name);
    } else if (row->type == MNTDESC_TYPE_TEXT) {
      char text[MNT_TEXT_SIZE];
      xstrcopy(text, sizeof text, MntDescText(row, r));
      rc = RegKeyWriteString(k, row->reg_name, text);
    } else if (MntDescWidth(row) == 8 && !stored_low_half(row->reg_name)) {
      rc = RegKeyWriteQword(k, row->reg_name, MntDescGet(row, r));
    } else {
      rc = RegKeyWriteDword(k, row->reg_name, static_cast<DWORD>(MntDescGet(row, r)));
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// A name that becomes a registry key name must be one key: a backslash (or
// a slash) would nest keys that enumeration never finds, and control
// characters have no place in a key name.
bool key_name_ok(const char* name, size_t size) {
  for (size_t i = 0; i < size && name[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  }
  return true;
}

// The names of the record that become the subkey's name: the subkey name
// itself and the file-system name (the subkey's name whenever the mount point
// is a folder).
bool key_names_ok(const MntArgs* r, const char* subkey) {
  return key_name_ok(subkey, sizeof(MntArgs::fstab_key)) && key_name_ok(r->fsname, MNT_TEXT_SIZE);
}

}  // namespace

std::string fstab_subkey_path(const char* subkey) { return std::string(FSTAB_KEY) + "\\" + subkey; }

int FstabSubkeyName(const MntArgs* r, char out[sizeof(MntArgs::fstab_key)]) {
  constexpr size_t kSize = sizeof(MntArgs::fstab_key);
  out[0] = '\0';
  const char* name;
  size_t n;
  char drive[3];
  if (r->fstab_key[0]) {
    name = r->fstab_key;
    n = strnlen(name, kSize - 1);
  } else if (strnlen(r->mntpoint, MNT_TEXT_SIZE) < MNT_TEXT_SIZE &&
             MntPointIsDriveLetter(r->mntpoint)) {
    drive[0] = r->mntpoint[0];
    drive[1] = ':';
    drive[2] = '\0';
    name = drive;
    n = 2;
  } else {
    // The subkey takes as much of the name as fstab_key holds, so that a
    // read names the subkey it came from; the record's Fsname keeps the
    // whole name. Of two file systems whose names begin alike for that
    // long, the second finds the subkey another's (183, from the owner
    // test of every write and delete) and is never stored over it.
    name = r->fsname;
    n = strnlen(name, kSize - 1);
  }
  if (n == 0) return W_EINVAL;
  memcpy(out, name, n);
  out[n] = '\0';
  return 0;
}

int FstabReadMntArgs(const char* subkey, MntArgs** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  if (!subkey || !*subkey) return W_EINVAL;
  MntDescAssignBits();
  if (strlen(subkey) >= sizeof(MntArgs::fstab_key)) return W_ENAMETOOLONG;
  MntArgs* r = MntArgsNew();
  if (!r) return W_ENOMEM;
  xstrcopy(r->fstab_key, sizeof r->fstab_key, subkey);
  // The whole record from one state of the store: a writer replaces the
  // subkey in one transaction, and no replacement comes between two values.
  winsim::RegTransaction txn;
  HKEY k = nullptr;
  int rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, fstab_subkey_path(subkey).c_str(), 0,
                         KEY_ALL_ACCESS, &k);
  if (rc == 0) {
    rc = read_record(k, subkey, r);
    RegCloseKey(k);
  }
  // A GUID the read made for the record is kept.
  if (rc == 0) rc = txn.commit();
  if (rc != 0) {
    MntArgsFree(&r);
    return rc;
  }
  *out = r;
  return 0;
}

// A subkey that holds another file system's record (its drive letter, or a
// name both cut to one key) stays that file system's.
int fstab_subkey_owner_check(const std::string& path, const MntArgs* record) {
  char present[MNT_TEXT_SIZE];
  if (RegReadString(REGROOT_HKLM, path.c_str(), "Fsname", sizeof present, present) == 0 &&
      strncasecmp(present, record->fsname, MNT_TEXT_SIZE) != 0)
    return ERROR_ALREADY_EXISTS;
  return 0;
}

namespace {

// What the store holds that the record must leave alone: the subkey of
// another file system's record (183), and another file system's mount
// point where this one's would meet it (16).
int owner_checks(const std::string& path, const char* subkey, const MntArgs* record) {
  int rc = fstab_subkey_owner_check(path, record);
  return rc != 0 ? rc : fstab_mount_point_holder(record, subkey, nullptr);
}

// Everything the write refuses before it touches the store, in its order;
// *path receives the path of the record's subkey.
int check_write(const MntArgs* record, std::string* path) {
  char discard[32];
  if (MntArgsValidate(record, nullptr, discard, sizeof discard) != 0) return W_EINVAL;
  char name[sizeof(MntArgs::fstab_key)];
  int rc = FstabSubkeyName(record, name);
  if (rc != 0) return rc;
  if (!key_names_ok(record, name)) return W_EINVAL;
  *path = fstab_subkey_path(name);
  return owner_checks(*path, name, record);
}

// Removes every subkey but keep that holds a record of record's file system:
// a file system has one record, and the one written replaces it wherever it
// lay (under its name, or another drive letter), so no older record is left
// to be found first.
int remove_other_records(const MntArgs* record, const std::string& keep) {
  std::vector<std::string> others;
  int rc = fstab_for_each_subkey([&](const char* name) {
    if (strncasecmp(name, keep.c_str(), MNT_TEXT_SIZE) == 0) return true;
    char present[MNT_TEXT_SIZE];
    if (RegReadString(REGROOT_HKLM, fstab_subkey_path(name).c_str(), "Fsname", sizeof present,
                      present) == 0 &&
        strncasecmp(present, record->fsname, MNT_TEXT_SIZE) == 0)
      others.emplace_back(name);
    return true;
  });
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  for (size_t i = 0; rc == 0 && i < others.size(); ++i)
    rc = RegDeleteTree(REGROOT_HKLM, fstab_subkey_path(others[i].c_str()).c_str(), nullptr);
  return rc;
}

}  // namespace

int FstabCheckWrite(const MntArgs* record) {
  if (!record) return W_EINVAL;
  MntDescAssignBits();
  std::string path;
  return check_write(record, &path);
}

int FstabWriteMntArgs(MntArgs* record, const uint64_t* mask) {
  return FstabWriteMntArgsMasked(record, mask);
}

int FstabWriteMntArgsMasked(MntArgs* record, const uint64_t* mask) {
  if (!record || !mask) return W_EINVAL;
  MntDescAssignBits();
  std::string path;
  int rc = check_write(record, &path);
  if (rc != 0) return rc;

  // The old subkey goes and the new one comes in one registry transaction:
  // a failure on the way puts the old subkey back instead of losing it. The
  // tests of the subkey's and the mount point's owners are made again
  // inside it, so of several processes writing records under one name, or
  // on one mount point, only one takes it.
  winsim::RegTransaction txn;
  const std::string subkey = path.substr(strlen(FSTAB_KEY) + 1);
  if ((rc = owner_checks(path, subkey.c_str(), record)) != 0) return rc;
  if ((rc = remove_other_records(record, subkey)) != 0) return rc;
  (void)RegDeleteTree(REGROOT_HKLM, path.c_str(), nullptr);
  HKEY k = nullptr;
  rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != 0) return rc;
  rc = write_rows(k, record, *mask);
  if (rc == 0) rc = FstabWriteGuid(k, record);
  if (rc == 0) rc = fstab_write_dlan(k, record);
  RegCloseKey(k);
  if (rc != 0) return rc;
  return txn.commit();
}

namespace {

// Deletes the subkey name of record's file system: 0 (also when it is
// missing), 22 for a name that is not one key, 183 when it holds another file
// system's record.
int delete_subkey(const char* name, size_t size, const MntArgs* record) {
  size_t n = strnlen(name, size);
  // Without a subkey name the path would be the Fstab key itself; a name
  // with a backslash would reach into a subkey below another record.
  if (n == 0 || n >= size || !key_name_ok(name, size)) return W_EINVAL;
  const std::string path = fstab_subkey_path(name);
  // A record read earlier may name a subkey that another file system's
  // record has taken since (its drive letter passed on): that record stays.
  // The test and the removal are one registry transaction.
  winsim::RegTransaction txn;
  int rc = fstab_subkey_owner_check(path, record);
  if (rc == 0) rc = RegDeleteTree(REGROOT_HKLM, path.c_str(), nullptr);
  if (rc != 0) return rc;
  return txn.commit();
}

}  // namespace

int FstabDeleteMntArgs(const MntArgs* record) {
  if (!record) return W_EINVAL;
  return delete_subkey(record->fstab_key, sizeof record->fstab_key, record);
}

// ---- Checked changes ----

namespace {

// The same record as the store keeps it: the same subkey, the same options
// (the product key's SysLogLevel, which every read puts in, aside).
bool same_record(const MntArgs* a, const MntArgs* b) {
  uint64_t diff = 0;
  MntArgsDiff(a, b, &diff);
  diff &= ~mnt_bit(MNTBIT_SYSLOG);
  char ka[sizeof(MntArgs::fstab_key)], kb[sizeof(MntArgs::fstab_key)];
  return diff == 0 && FstabSubkeyName(a, ka) == 0 && FstabSubkeyName(b, kb) == 0 &&
         strncasecmp(ka, kb, sizeof ka) == 0;
}

}  // namespace

int FstabCheckUnchanged(const char* fsname, const MntArgs* expected) {
  if (!fsname) return W_EINVAL;
  MntArgs* current = nullptr;
  int rc = FstabFindByFsname(fsname, &current);
  if (rc == ERROR_FILE_NOT_FOUND) return expected ? FSTAB_STATUS_CHANGED : 0;
  if (rc != 0) return rc;
  rc = expected && same_record(current, expected) ? 0 : FSTAB_STATUS_CHANGED;
  MntArgsFree(&current);
  return rc;
}

int FstabReplaceMntArgs(const MntArgs* expected, MntArgs* record, const uint64_t* mask) {
  if (!record || !mask) return W_EINVAL;
  MntDescAssignBits();
  char name[sizeof(MntArgs::fstab_key)];
  int rc = FstabSubkeyName(record, name);
  if (rc != 0) return rc;
  winsim::RegTransaction txn;
  if ((rc = FstabCheckUnchanged(record->fsname, expected)) != 0) return rc;
  if ((rc = FstabWriteMntArgsMasked(record, mask)) != 0) return rc;
  // The check found expected under this name.
  char old_name[sizeof(MntArgs::fstab_key)];
  if (expected && FstabSubkeyName(expected, old_name) == 0 &&
      strncasecmp(old_name, name, sizeof name) != 0 &&
      (rc = delete_subkey(old_name, sizeof old_name, expected)) != 0)
    return rc;
  return txn.commit();
}

int FstabDeleteUnchanged(const MntArgs* expected) {
  if (!expected) return W_EINVAL;
  char name[sizeof(MntArgs::fstab_key)];
  int rc = FstabSubkeyName(expected, name);
  if (rc != 0) return rc;
  winsim::RegTransaction txn;
  // No record of the file system left at all (another program removed it):
  // nothing to delete, as a delete of a missing subkey is done.
  if (FstabCheckUnchanged(expected->fsname, nullptr) == 0) return 0;
  rc = FstabCheckUnchanged(expected->fsname, expected);
  if (rc == 0) rc = delete_subkey(name, sizeof name, expected);
  if (rc != 0) return rc;
  return txn.commit();
}

// ---- Enumeration ----

namespace {

// Walks the store's subkeys in their order inside one registry
// transaction, reading each that select accepts (every one without select)
// into a record (MntArgsZeroToDefault and MntArgsDeriveOptions applied) and
// handing it to take (which keeps it or frees it) until take answers false.
// Subkeys without Fsname, and names no record can hold, are skipped; a
// subkey whose record cannot be read is handed to take with a null record
// and the read's error, and the walk goes on while take answers true. 0 at
// the end of the subkeys or when take stopped the walk; else the store's
// own failure (it cannot be opened, walked or committed).
int walk_records(const std::function<bool(const char* subkey)>& select,
                 const std::function<bool(const char* subkey, MntArgs*, int)>& take) {
  winsim::RegTransaction txn;
  int rc = fstab_for_each_subkey([&](const char* name) {
    if (select && !select(name)) return true;
    MntArgs* r = nullptr;
    int st = FstabReadMntArgs(name, &r);
    if (st == ERROR_INVALID_NAME || st == W_ENAMETOOLONG) return true;
    if (st == 0) {
      MntArgsZeroToDefault(r);
      MntArgsDeriveOptions(r);
    }
    return take(name, r, st);
  });
  // A GUID a read made for a record is kept with the walk.
  int committed = txn.commit();
  return rc != 0 ? rc : committed;
}

}  // namespace

int fstab_for_each_subkey(const std::function<bool(const char* subkey)>& fn) {
  HKEY key = nullptr;
  int rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, FSTAB_KEY, 0, KEY_READ, &key);
  if (rc != 0) return rc;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD len = sizeof name;
    LONG e = RegEnumKeyExA(key, index, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS) {
      rc = e;
      break;
    }
    if (!fn(name)) break;
  }
  RegCloseKey(key);
  return rc;
}

int fstab_load_all(std::vector<MntArgs*>* records, std::vector<FstabUnreadable>* unreadable) {
  MntDescAssignBits();
  std::vector<MntArgs*> got;
  std::vector<FstabUnreadable> broken;
  int rc = walk_records(nullptr, [&](const char* subkey, MntArgs* r, int status) {
    if (r) {
      got.push_back(r);
      return true;
    }
    FstabUnreadable u{};
    xstrcopy(u.subkey, sizeof u.subkey, subkey);
    // The name it would go by, when that much of it reads.
    if (RegReadString(REGROOT_HKLM, fstab_subkey_path(subkey).c_str(), "Fsname", sizeof u.fsname,
                      u.fsname) != 0)
      u.fsname[0] = '\0';
    u.status = status;
    broken.push_back(u);
    return true;
  });
  if (rc == ERROR_FILE_NOT_FOUND) rc = 0;  // no Fstab key: nothing configured
  if (rc != 0) {
    for (MntArgs*& r : got) MntArgsFree(&r);
    return rc;
  }
  if (records) {
    records->insert(records->end(), got.begin(), got.end());
  } else {
    for (MntArgs*& r : got) MntArgsFree(&r);
  }
  if (unreadable) unreadable->insert(unreadable->end(), broken.begin(), broken.end());
  return 0;
}

int FstabEnumNext(FstabEnum* e, MntArgs** record) {
  if (record) *record = nullptr;
  if (!e || !record) return W_EINVAL;
  if (e->index >= e->count) return ERROR_FILE_NOT_FOUND;
  *record = e->entries[e->index].record;
  e->entries[e->index].record = nullptr;
  ++e->index;
  return 0;
}

int FstabEnumOpen(FstabEnum** out, MntArgs** record) {
  if (record) *record = nullptr;
  if (!out || !record) return W_EINVAL;
  *out = nullptr;
  auto* e = static_cast<FstabEnum*>(XR_ALLOC(sizeof(FstabEnum)));
  if (!e) return W_ENOMEM;
  *e = FstabEnum{nullptr, 0, 0};
  std::vector<MntArgs*> records;
  int rc = fstab_load_all(&records, nullptr);
  if (rc != 0) {
    FstabEnumClose(&e);
    return rc;
  }
  if (!records.empty()) {
    e->entries = static_cast<FstabEnumEntry*>(XR_ALLOC(records.size() * sizeof(FstabEnumEntry)));
    if (!e->entries) {
      for (MntArgs*& r : records) MntArgsFree(&r);
      FstabEnumClose(&e);
      return W_ENOMEM;
    }
    for (size_t i = 0; i < records.size(); ++i) e->entries[i].record = records[i];
    e->count = static_cast<DWORD>(records.size());
  }
  rc = FstabEnumNext(e, record);
  if (rc != 0) {
    FstabEnumClose(&e);
    return rc;
  }
  *out = e;
  return 0;
}

void FstabEnumClose(FstabEnum** e) {
  if (!e || !*e) return;
  FstabEnum* p = *e;
  *e = nullptr;
  for (DWORD i = 0; i < p->count; ++i) MntArgsFree(&p->entries[i].record);
  if (p->entries) XR_FREE(p->entries);
  XR_FREE(p);
}

int FstabFindByFsname(const char* name, MntArgs** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  if (!name) return ERROR_FILE_NOT_FOUND;
  MntDescAssignBits();
  MntArgs* found = nullptr;
  int unreadable = 0;
  // Only the subkey whose Fsname is the name is read whole: the walk costs
  // one value a file system, and another file system's record that cannot
  // be read does not hide this one. The first record of the name is its
  // record; when that one cannot be read, the read's error is the answer.
  auto named = [name](const char* subkey) {
    char present[MNT_TEXT_SIZE];
    return RegReadString(REGROOT_HKLM, fstab_subkey_path(subkey).c_str(), "Fsname",
                         sizeof present, present) == 0 &&
           strncasecmp(present, name, MNT_TEXT_SIZE) == 0;
  };
  int rc = walk_records(named, [&](const char*, MntArgs* r, int status) {
    if (!r) {
      unreadable = status;
      return false;
    }
    if (strncasecmp(r->fsname, name, MNT_TEXT_SIZE) == 0) {
      found = r;
      return false;
    }
    MntArgsFree(&r);
    return true;
  });
  if (rc == 0) rc = unreadable;
  if (rc != 0) {
    MntArgsFree(&found);
    return rc;
  }
  if (!found) return ERROR_FILE_NOT_FOUND;
  *out = found;
  return 0;
}

int FstabFindByFsnameAt(const char* subkey, const char* name, MntArgs** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  if (!name) return ERROR_FILE_NOT_FOUND;
  MntDescAssignBits();
  MntArgs* r = nullptr;
  if (subkey && subkey[0] && FstabReadMntArgs(subkey, &r) == 0) {
    if (strncasecmp(r->fsname, name, MNT_TEXT_SIZE) == 0) {
      MntArgsZeroToDefault(r);
      MntArgsDeriveOptions(r);
      *out = r;
      return 0;
    }
    MntArgsFree(&r);
  }
  return FstabFindByFsname(name, out);
}

std::unordered_map<std::string, MntArgs*> FstabFindEachByFsname(
    const std::vector<std::string>& names) {
  std::unordered_map<std::string, MntArgs*> found;
  std::unordered_set<std::string> pending;
  for (const std::string& name : names) pending.insert(fsstatus_folded(name));
  if (pending.empty()) return found;
  MntDescAssignBits();
  // What FstabFindByFsname does for one name, for all in one walk: a subkey
  // is read only when its Fsname is a name still sought; the first record
  // of that name is its record, and one that cannot be read ends its search.
  std::string current;
  auto named = [&](const char* subkey) {
    char present[MNT_TEXT_SIZE];
    if (RegReadString(REGROOT_HKLM, fstab_subkey_path(subkey).c_str(), "Fsname", sizeof present,
                      present) != 0)
      return false;
    current = fsstatus_folded(std::string(present, strnlen(present, sizeof present)));
    return pending.count(current) != 0;
  };
  int rc = walk_records(named, [&](const char*, MntArgs* r, int) {
    if (!r) {
      pending.erase(current);
    } else if (fsstatus_folded(std::string(r->fsname, strnlen(r->fsname, MNT_TEXT_SIZE))) ==
               current) {
      found.emplace(current, r);
      pending.erase(current);
    } else {
      MntArgsFree(&r);
    }
    current.clear();
    return !pending.empty();
  });
  // A find whose walk failed (it could not be committed) finds nothing.
  if (rc != 0) {
    for (auto& [name, record] : found) MntArgsFree(&record);
    found.clear();
  }
  return found;
}

// ---- GUID ----

int FstabMakeGuid(uint8_t guid[16]) {
  GUID g{};
  LONG rc = CoCreateGuid(&g);
  if (rc != 0) return rc;
  winsim::guid_to_bytes(g, guid);
  guid[14] = 0xCF;
  guid[15] = 0xCF;
  return 0;
}

namespace {
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}
}  // namespace

int FstabReadGuid(HKEY subkey, MntArgs* r) {
  uint8_t guid[16];
  int rc = RegKeyReadBinary(subkey, FSTAB_VALUE_GUID, sizeof guid, guid);
  if (is_missing(rc)) {
    // Made once: the test and the store are one registry transaction, so of
    // several readers that find none, one makes it and all take that one.
    winsim::RegTransaction txn;
    rc = RegKeyReadBinary(subkey, FSTAB_VALUE_GUID, sizeof guid, guid);
    if (is_missing(rc)) {
      rc = FstabMakeGuid(guid);
      if (rc == 0) rc = RegKeyWriteBinary(subkey, FSTAB_VALUE_GUID, sizeof guid, guid);
    }
    if (rc == 0) rc = txn.commit();
  }
  if (rc != 0) return rc;
  memcpy(r->client_guid, guid, sizeof guid);
  return 0;
}

int FstabWriteGuid(HKEY subkey, MntArgs* r) {
  if (all_zero(r->client_guid, sizeof r->client_guid)) {
    int rc = FstabMakeGuid(r->client_guid);
    if (rc != 0) return rc;
  }
  return RegKeyWriteBinary(subkey, FSTAB_VALUE_GUID, sizeof r->client_guid, r->client_guid);
}

// ---- Last mount error ----

namespace {
bool has_subkey(const MntArgs* r) {
  size_t n = r ? strnlen(r->fstab_key, sizeof r->fstab_key) : 0;
  return n > 0 && n < sizeof r->fstab_key;
}

// Whether the subkey still holds this file system's record. The record read
// before a mount may be gone by the time its result is noted (deleted, or
// its drive-letter key taken by another file system's record): the result
// belongs to no other record, and no subkey is made for it.
bool holds_own_record(const std::string& path, const MntArgs* r) {
  char present[MNT_TEXT_SIZE];
  return RegReadString(REGROOT_HKLM, path.c_str(), "Fsname", sizeof present, present) == 0 &&
         strncasecmp(present, r->fsname, MNT_TEXT_SIZE) == 0;
}
}  // namespace

int FstabRecentMountError(const MntArgs* r) {
  if (!has_subkey(r)) return 0;
  std::string path = fstab_subkey_path(r->fstab_key);
  if (!holds_own_record(path, r)) return 0;
  DWORD err = 0, when = 0;
  if (RegReadDword(REGROOT_HKLM, path.c_str(), FSTAB_VALUE_LASTERR, &err) != 0) return 0;
  if (RegReadDword(REGROOT_HKLM, path.c_str(), FSTAB_VALUE_LASTERRTM, &when) != 0) return 0;
  if (err == 0 || when == 0) return 0;
  uint32_t now = static_cast<uint32_t>(xr_clock_seconds());
  return static_cast<uint32_t>(now - when) <= FSTAB_RECENT_ERROR_SECS ? 1 : 0;
}

void FstabSetLastErr(const MntArgs* r, int code) {
  if (!has_subkey(r)) return;
  std::string path = fstab_subkey_path(r->fstab_key);
  // The owner test and the writes are one registry transaction, so a write
  // of the subkey by another process cannot come between them.
  winsim::RegTransaction txn;
  if (!holds_own_record(path, r)) return;
  (void)RegWriteDword(REGROOT_HKLM, path.c_str(), FSTAB_VALUE_LASTERR, static_cast<DWORD>(code));
  (void)RegWriteDword(REGROOT_HKLM, path.c_str(), FSTAB_VALUE_LASTERRTM,
                      static_cast<DWORD>(xr_clock_seconds()));
  (void)txn.commit();
}
