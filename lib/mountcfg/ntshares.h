// Re-creating the server service's shares after a mount.
//
// The shares the server service publishes are kept in its registry store
// (winsim/shares.h). After a file system is mounted, NtSharesRefresh deletes
// and adds again every share whose path lies on the new mount point (on its
// drive for a drive letter, in its folder for a folder), with its stored
// settings and security descriptor, so the server service serves the newly
// mounted folders. Text here is UTF-16, as the server service's interface
// takes it.
//
// Ownership: a share list (list_t of NtShare) owns its records and their
// buffers, allocated through the common library's allocation hooks; free it
// with NtSharesFree. Descriptors from NtShareReadSecurity are freed with
// XR_FREE by the caller. No locks; one thread at a time.
// Results: 0, 3 no path, 14 out of memory, or the registry's or server
// service's error.
#pragma once

#include <cstdint>

#include "common/base/list.h"
#include "winsim/shares.h"

struct NtShare {
  WCHAR* name;
  uint32_t name_size;   // buffer bytes; after a load the name's length in bytes
  WCHAR* value;         // multi-string of "Key=value" entries
  uint32_t value_size;  // buffer bytes; after a load the data's length in bytes
  list_node_t node;     // object: the share
};

// Re-creates the shares on mount_point (name is not used).
int NtSharesRefresh(const char* name, const char* mount_point);
// Reads every share of the store into the (empty) list; on failure the list
// is emptied.
int NtSharesLoad(list_t* list);
void NtSharesFree(list_t* list);
// The text after key in the first entry that begins with it (ignoring case
// over the key's length), or null.
const WCHAR* NtShareFindKey(const WCHAR* strings, const WCHAR* key);
// Fills a level-2 record from the share (pointing into it); 0, or 3 without
// a path.
int NtShareParse(const NtShare* share, SHARE_INFO_2* out);
// The share's stored security descriptor and its size; the caller frees it
// with XR_FREE. Output null on failure.
int NtShareReadSecurity(const WCHAR* share_name, void** out, uint32_t* size);
// Deletes the share and adds it again: 0 or the add's error. An add that
// finds the share there again after this call's delete (another process's
// refresh re-created it meanwhile) counts as done. When the add fails, the
// share's stored definition is put back for the next start of the server
// service.
int NtShareRecreate(const NtShare* share);
// Re-creates every share of the list that lies on what the mount point
// attaches (ignoring case): every share on the drive for a drive letter, the
// folder and what is below it for a folder. The first error, else 0.
int NtSharesRefreshPath(const WCHAR* mount_point, list_t* list);
