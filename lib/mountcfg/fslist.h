// The file-system list behind the client configuration program's main list:
// one entry per file system that is configured on this client or announced by
// the name server, with its status record and the status text and code shown.
//
// One recursive lock, _FsListLk, guards the list and every entry: each
// operation that hands out an entry returns with the lock held, and the
// caller gives it back with the matching release (FsListRelease,
// FsListEndScan, or walking to the end with FsListNext). The lock records the
// thread that holds it, its depth and the source file and line that took it
// last. The status calls (FsListSetStatus, FsListUpdateEntry), FsListEntryNew
// and FsListEntryFree work on an entry the caller reached with the lock held.
// It is the only lock of the mount configuration library; no other lock is
// taken while it is held, and it is never held across a request to a peer.
//
// Entries are found by name through an index kept beside the list (under the
// same lock): FsListAdd, FsListRemove, FsListUpdateEntry and
// FsListSetEntryStatus keep it in step, so an entry's status record is
// replaced only through those two calls while the entry is in a list.
//
// Ownership: the list owns its entries, an entry its status record and its
// working mount record. Results: 0, 2 not found, 8 or 12 out of memory.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/list.h"
#include "mountcfg/fsstatus.h"

constexpr int FSLIST_TEXT_SIZE = 80;

// Status codes.
enum : uint32_t {
  FSLIST_AVAILABLE = 1,
  FSLIST_MOUNTED = 2,
  FSLIST_PENDING = 3,     // mounting, disconnected, or not seen with a would-be text
  FSLIST_UNMOUNTING = 4,
  FSLIST_NOT_FOUND = 5,
};
// Entry flags.
constexpr uint32_t FSLIST_NOT_SEEN = 0x1;
// The entry's status record was built by the load of the configured file
// systems since the last sweep (which clears the flag).
constexpr uint32_t FSLIST_LOADED = 0x2;

// How a status is computed: 0 only when none was computed yet, 1 the file
// system was seen in the current scan, 2 it was not.
enum FsListKind : int { FSLIST_KIND_INITIAL = 0, FSLIST_KIND_SEEN = 1, FSLIST_KIND_NOT_SEEN = 2 };

struct FsListEntry {
  list_node_t node;                // object: the entry
  FsStatus* status;                // owned; null only transiently
  MntArgs* work;                   // owned: the record the mount properties edit
  char status_text[FSLIST_TEXT_SIZE];
  uint32_t status_code;
  uint32_t flags;
};

// The list's entries by name (fslist.cpp).
struct FsListIndex;

struct FsList {
  list_t entries;          // first: an entry's node names the list through it
  pthread_mutex_t mutex;
  // Written only by the holder; read by any thread to learn whether it is
  // the holder itself.
  std::atomic<pthread_t> owner;
  std::atomic<bool> owned;
  int32_t count;         // the holder's depth
  int32_t last_line;     // line of the last acquisition; negated at the final release
  const char* last_file;
  FsListIndex* index;    // owned; the entries by name, in list order
};

FsList* FsListCreate();
void FsListDestroy(FsList** list);
// Initialises the list's mutex (creation already does).
void FsListLockInit(FsList* list);

void _FsListLk_Lock(FsList* list, const char* file, int line);
void _FsListLk_Unlock(FsList* list, const char* file, int line);

// 0 with a new unlinked entry holding the status (the caller's pointer
// cleared), or 12 (output null, status left with the caller).
int FsListEntryNew(FsStatus** status, FsListEntry** out);
void FsListEntryFree(FsListEntry** entry);

// The first entry with the lock held; null (lock released) for an empty list.
FsListEntry* FsListFirst(FsList* list, const char* file, int line);
// The next entry; null after the last, with the lock released.
FsListEntry* FsListNext(FsList* list, FsListEntry* entry);
// Ends a walk early: releases the lock when *entry is set and clears it.
void FsListEndScan(FsList* list, FsListEntry** entry);
// 0 with the entry named name (ignoring case) and the lock held, or 2 with
// null and the lock as it was.
int FsListFind(FsList* list, const char* name, FsListEntry** out, const char* file, int line);
// Releases the lock of a find or add when *entry is set, and clears it.
void FsListRelease(FsList* list, FsListEntry** entry, const char* file, int line);
// 0 with a new appended entry and the lock held, or 8 (no lock, the status
// left with the caller).
int FsListAdd(FsList* list, FsStatus** status, FsListEntry** out);
// Unlinks and frees *entry (lock held). Mode 2 moves *entry to the next
// entry, any other mode clears it; when it ends null the lock is released.
void FsListRemove(FsList* list, FsListEntry** entry, int mode);

// The status computed from the entry's status record (a file system counts
// as mounted when its volume has any mount point; the place shown with it is
// FsListShownMountPoint's, so "Mounted" is never shown at a place where the
// volume is not).
void FsListSetStatus(FsListEntry* entry, FsListKind kind);
// Where the entry's row shows the file system: its record's mount point when
// its volume is mounted there or nowhere; otherwise the first place its
// volume is mounted (a record moved to another mount point, by this program
// to take effect at the next mount or by another program, is not where the
// volume is); empty when neither. The text is cut to size.
void FsListShownMountPoint(const FsListEntry* entry, char* out, int size);
// Replaces the status record when status is given, then FsListSetStatus.
void FsListUpdateEntry(FsListEntry* entry, FsStatus** status, FsListKind kind);
// Replaces the entry's status record with *status (the caller's pointer
// cleared; the old record freed), keeping the list's index by name in step;
// the status text and code stay. The list's lock is held when the entry is
// in a list.
void FsListSetEntryStatus(FsListEntry* entry, FsStatus** status);

// ---- refreshing the list ----

// Builds the status record of a file system by name (FsStatusQuery, or the
// caller's own); 0 with a new record, or an error.
typedef int (*FsListQueryFn)(void* context, const char* name, FsStatus** out);
// Which step of FsListTakeListed failed.
enum FsListTakeStep : int {
  FSLIST_TAKE_OK = 0,
  FSLIST_TAKE_STATUS = 1,  // the status query
  FSLIST_TAKE_FIND = 2,    // the find, with a result other than 2
  FSLIST_TAKE_ADD = 3,     // adding a new entry
  FSLIST_TAKE_NAME = 4,    // a name longer than a mount record's (W_ENAMETOOLONG)
};
// Reads the name server's service list on socket, index by index from 0 to
// the entry it reports none at (or the last index its 16-bit field carries),
// appending every listed name to names as the reply carries it, all of its
// field's bytes up to a NUL. go_on (may be null) is asked before each index;
// false stops the walk. 0, or the failure with its text in err
// (ERROR_OPERATION_ABORTED when go_on stopped it, ERROR_BUFFER_OVERFLOW for a
// list with no end); the names read before it stay in names.
typedef bool (*FsListWalkFn)(void* context);
int FsListReadListed(int socket, FsListWalkFn go_on, void* context,
                     std::vector<std::string>* names, char* err, int err_size);
#ifdef XRFS_TESTING
// Lowers the number of indexes FsListReadListed asks before it gives a list
// up as endless (0: every index the field carries).
void fslist_walk_bound_set_for_tests(int max_entries);
#endif
// Takes one file system the name server listed: builds its status record and
// hands it to its entry (kind 1, not-seen bit cleared) or to a new entry. A
// name longer than a mount record's file-system name is refused (step
// FSLIST_TAKE_NAME, W_ENAMETOOLONG) before anything is built: cut, it would
// be another file system's. The status is built under the list lock, so a
// record that another thread put in meanwhile (a changed mount
// configuration) is never replaced by an older one. query null:
// FsStatusQuery. 0, or the failing step's status with *step set (step may
// be null).
int FsListTakeListed(FsList* list, const char* name, FsListQueryFn query, void* context,
                     int* step);
// The scan's text for a failed FsListTakeListed step ("Error retrieving file
// system status for %s (%d/0x%X)" and the others), cut to the buffer.
void FsListTakeMessage(int step, const char* name, int rc, char* buffer, int length);
// Takes every name the name server listed, in order, with FsListTakeListed
// under one hold of the list lock (the caller may hold it already, to build
// the statuses query gives under it), and stops at the first failure: 0, or
// that failure with its text in err. A name refused as too long does not
// stop it (one unusable row must not cost the others theirs): the others are
// taken, and the first refusal is the result, with its text, unless a
// failure stopped the walk. *taken receives the names come to (the failing
// one included).
int FsListTakeEachListed(FsList* list, const std::vector<std::string>& names,
                         FsListQueryFn query, void* context, int* taken, char* err,
                         int err_size);

// The end of a scan: every entry takes its status of the scan (kind 2 when
// the scan did not list it, else 1), and the entries that end "Server Not
// Found" leave. An entry the scan did not list, and whose status record the
// load of the configured file systems did not build since the last sweep
// (FSLIST_LOADED), first gets a status record built now (query null:
// FsStatusQuery), under the list lock, so it shows what the machine holds
// after another program removed its record or unmounted its volume; when
// that query fails it keeps its record.
void FsListSweep(FsList* list, FsListQueryFn query, void* context);
// The names of the entries the sweep builds a status record for again (not
// seen, not loaded, with a record), in list order. The caller holds the list
// lock from here through the sweep, so the sweep queries exactly these.
std::vector<std::string> FsListSweepNames(FsList* list);
// Adds or updates an entry for every configured file system (kind 0),
// marking it FSLIST_LOADED: VolListLoadConfigured, then
// FsListTakeConfigured. 0 or the error of loading the configured file
// systems (or 8).
int FsListLoadConfigured(FsList* list);
// Hands the status record of every node of a list of the configured file
// systems (VolListLoadConfigured's; the nodes give their records up) to the
// entry of its name (kind 0) or to a new entry, marking each FSLIST_LOADED,
// under one hold of the list lock. 0, or 8 when an entry cannot be added:
// the walk ends there, with that file system's name in *failed (may be
// null).
int FsListTakeConfigured(FsList* list, VolList* configured, std::string* failed);
// One scan over an open name-server connection: marks every entry not seen,
// takes every file system the name server lists (kind 1), then sweeps
// (FsListSweep). *count
// receives the entries listed. 0, or the failure with a text in err; the
// sweep runs either way.
int FsListScan(FsList* list, int socket, int* count, char* err, int err_size);
// The same over a fresh connection to the local port mapper's name server
// (closed when done).
int FsListRefresh(FsList* list, int* count, char* err, int err_size);
