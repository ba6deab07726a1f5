// Private to the Fstab store: the DLAN part on an open subkey, and the path
// of a file system's subkey.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "winsim/registry.h"

// Calls fn with the name of each subkey of the store, in the store's order,
// until fn answers false: 0, or the store's own failure (2 without a store).
int fstab_for_each_subkey(const std::function<bool(const char* subkey)>& fn);

// "<Fstab key>\<subkey>".
std::string fstab_subkey_path(const char* subkey);

// 0 when the subkey at path is absent or holds record's file system (its
// Fsname equals the record's, case aside); 183 when it holds another's.
int fstab_subkey_owner_check(const std::string& path, const MntArgs* record);

// 0 when no other file system's record in the store (its Fsname differs,
// case aside) has a mount point that meets record's: the same drive letter
// or folder, or one folder inside the other. Else 16, and *holder (when
// given) the other file system's name; or the store's error. The subkey
// named subkey (the one record is written to; null: none) is passed over:
// whose it is, fstab_subkey_owner_check says.
int fstab_mount_point_holder(const MntArgs* record, const char* subkey, std::string* holder);

// ProxyGlobal and Nics of an open file-system subkey.
int fstab_read_dlan(HKEY subkey, MntArgs* record);
int fstab_read_proxy_global(HKEY subkey, MntArgs* record);
int fstab_write_dlan(HKEY subkey, const MntArgs* record);
int fstab_write_proxy_global(HKEY subkey, const MntArgs* record);
int fstab_write_nics(HKEY subkey, const MntArgs* record);

// Every file system's record as an enumeration reads them (one registry
// transaction, the store's order), appended to *records (null: freed), and
// every subkey whose record cannot be read appended to *unreadable (null:
// dropped). 0, or the store's own error (nothing appended).
int fstab_load_all(std::vector<MntArgs*>* records, std::vector<FstabUnreadable>* unreadable);

// The record FstabFindByFsname would give for each of names, all from one
// walk of the store, under the name folded as fsstatus_folded folds it; a
// name it would give none for is absent. The caller frees the records.
std::unordered_map<std::string, MntArgs*> FstabFindEachByFsname(
    const std::vector<std::string>& names);

// The record FstabFindByFsname(name) gives, for a caller that knows the
// subkey it lay in (a walk's or an earlier find's): that one subkey is read
// again, as a walk reads it, and taken while it still holds a record of
// name; when it does not (gone, unreadable, or another file system's now)
// the store is searched as FstabFindByFsname searches it. 0, 2 and none
// when there is no record of name, or the store's error.
int FstabFindByFsnameAt(const char* subkey, const char* name, MntArgs** out);
