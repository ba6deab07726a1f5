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
// One share's re-creation is two steps, each one registry transaction:
//  1. its definition and descriptor are read again from the store (a share
//     whose definition is gone was deleted since the list was loaded and is
//     left deleted; one whose folder is not the one the list held was given
//     another since and is left as it is), a note of them is written under
//     NTSHARES_NOTE_KEY, the
//     share is deleted (NetShareDel) and its definition and descriptor are
//     written back into the store;
//  2. while the note is still there, the share is added again from the
//     definition the store holds (when the add fails, the definition is put
//     back for the server service's next start), and the note is removed;
//     a definition that is gone from the store by then was deleted, and
//     only the note goes.
// A note therefore exists exactly while a share is off the network between
// the two steps of a refresh; its definition stays in the server service's
// store all along. A refresh killed between the two steps leaves the note,
// and every refresh first restores the shares of the notes it finds
// (whatever drive they lie on; one that cannot be added keeps its
// definition and fails no mount), so no share is lost. A delete by another
// program (NetShareDel) answered with success found the definition in the
// store and removed it: it came before step 1, which then skips the share,
// between the steps, which leaves step 2 (or the restore) nothing to add,
// or after step 2 or a restore, which no later step undoes. An add by
// another program (NetShareAdd) between the steps finds the share defined.
// Of a refresh's step 2 and another refresh's restore of the same note, the
// one that finds the note adds the share; the other adds nothing.
//
// Ownership: a share list (list_t of NtShare) owns its records and their
// buffers, allocated through the common library's allocation hooks; free it
// with NtSharesFree. Descriptors from NtShareReadSecurity are freed with
// XR_FREE by the caller. No locks; one thread at a time (processes and
// threads meet only in the registry's transactions).
// Results: 0, 3 no path, 14 out of memory, or the registry's or server
// service's error.
#pragma once

#include <cstdint>

#include "common/base/list.h"
#include "winsim/shares.h"

// The key of the notes of shares being re-created: one REG_MULTI_SZ value
// per share (its definition), and under "Security" one REG_BINARY value (its
// descriptor, when it has one).
extern const char* const NTSHARES_NOTE_KEY;  // "...\Services\Xrfs\Parameters\SharesBeingRecreated"

struct NtShare {
  WCHAR* name;
  uint32_t name_size;   // buffer bytes; after a load the name's length in bytes
  WCHAR* value;         // multi-string of "Key=value" entries
  uint32_t value_size;  // buffer bytes; after a load the data's length in bytes
  list_node_t node;     // object: the share
};

// Restores the shares of the notes left by refreshes that did not finish,
// then re-creates the shares on mount_point (name is not used): 0 or the
// first failure of those.
int NtSharesRefresh(const char* name, const char* mount_point);
// Reads every share of the store into the (empty) list, all from one state
// of the store (one registry transaction); on failure the list is emptied.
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
// Deletes the share and adds it again from its definition as the store
// holds it now (the two steps above): 0 or the add's error. A share whose
// definition is gone from the store, or whose folder is not the one share
// holds, is left alone (0); one without a path too (3). An add that finds the share there again (another program added
// it meanwhile) counts as done. When the add fails, the share's definition
// is put back for the next start of the server service.
int NtShareRecreate(const NtShare* share);
// Re-creates every share of the list that lies on what the mount point
// attaches (ignoring case): every share on the drive for a drive letter, the
// folder and what is below it for a folder. The first error, else 0.
int NtSharesRefreshPath(const WCHAR* mount_point, list_t* list);
