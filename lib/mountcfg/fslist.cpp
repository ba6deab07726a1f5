// The file-system list and its recursive lock; see fslist.h.
#include "mountcfg/fslist.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/base/alloc.h"
#include "mountcfg/mount.h"
#include "winsim/msgbox.h"
#include "winsim/status.h"

namespace {

// The source name the list records for the lock calls it makes itself.
constexpr const char* kOwnSource = "XrNtFsList";
constexpr const char* kLockCaption = "Client Configuration Error";

bool is_owner(const FsList* list) {
  return list->owned.load() && pthread_equal(list->owner.load(), pthread_self());
}

void copy_text(char* out, const char* text) {
  snprintf(out, FSLIST_TEXT_SIZE, "%s", text);
}

}  // namespace

void FsListLockInit(FsList* list) {
  if (!list) return;
  if (pthread_mutex_init(&list->mutex, nullptr) != 0) abort();
  list->owned.store(false);
  list->count = 0;
  list->last_line = 0;
  list->last_file = nullptr;
}

FsList* FsListCreate() {
  void* block = XR_ALLOC(sizeof(FsList));
  if (!block) return nullptr;
  memset(block, 0, sizeof(FsList));
  auto* list = new (block) FsList;
  list_init(&list->entries);
  list->owner.store(pthread_t{});
  FsListLockInit(list);
  return list;
}

void FsListDestroy(FsList** plist) {
  if (!plist || !*plist) return;
  FsList* list = *plist;
  *plist = nullptr;
  _FsListLk_Lock(list, kOwnSource, 101);
  while (auto* e = static_cast<FsListEntry*>(list_pop(&list->entries))) FsListEntryFree(&e);
  _FsListLk_Unlock(list, kOwnSource, 103);
  pthread_mutex_destroy(&list->mutex);
  list->~FsList();
  XR_FREE(list);
}

void _FsListLk_Lock(FsList* list, const char* file, int line) {
  if (!is_owner(list)) {
    if (pthread_mutex_lock(&list->mutex) != 0) abort();
    list->last_line = line;
    list->last_file = file;
    list->owner.store(pthread_self());
    list->owned.store(true);
  }
  ++list->count;
}

void _FsListLk_Unlock(FsList* list, const char* file, int line) {
  if (!is_owner(list)) {
    MessageBoxA(nullptr, "Internal Error: _FsListLk_Unlock wrong owner", kLockCaption,
                MB_OK | MB_ICONINFORMATION);
    return;
  }
  if (list->count <= 0) {
    MessageBoxA(nullptr, "Internal Error: _FsListLk_Unlock bad count", kLockCaption,
                MB_OK | MB_ICONINFORMATION);
    return;
  }
  if (--list->count == 0) {
    list->last_line = -line;
    list->last_file = file;
    list->owned.store(false);
    if (pthread_mutex_unlock(&list->mutex) != 0) abort();
  }
}

int FsListEntryNew(FsStatus** status, FsListEntry** out) {
  if (out) *out = nullptr;
  if (!out) return W_EINVAL;
  auto* e = static_cast<FsListEntry*>(XR_ALLOC(sizeof(FsListEntry)));
  if (!e) return W_ENOMEM;
  memset(e, 0, sizeof *e);
  list_node_init(&e->node, e);
  if (status) {
    e->status = *status;
    *status = nullptr;
  }
  *out = e;
  return 0;
}

void FsListEntryFree(FsListEntry** entry) {
  if (!entry || !*entry) return;
  FsListEntry* e = *entry;
  *entry = nullptr;
  FsStatusFree(&e->status);
  MntArgsFree(&e->work);
  XR_FREE(e);
}

FsListEntry* FsListFirst(FsList* list, const char* file, int line) {
  if (!list) return nullptr;
  _FsListLk_Lock(list, file, line);
  list_node_t* n = list->entries.first;
  if (!n) {
    _FsListLk_Unlock(list, kOwnSource, 161);
    return nullptr;
  }
  return static_cast<FsListEntry*>(n->object);
}

FsListEntry* FsListNext(FsList* list, FsListEntry* entry) {
  if (!list || !entry) return nullptr;
  list_node_t* n = entry->node.next;
  if (!n) {
    _FsListLk_Unlock(list, kOwnSource, 171);
    return nullptr;
  }
  return static_cast<FsListEntry*>(n->object);
}

void FsListEndScan(FsList* list, FsListEntry** entry) {
  if (!list || !entry || !*entry) return;
  _FsListLk_Unlock(list, kOwnSource, 178);
  *entry = nullptr;
}

int FsListFind(FsList* list, const char* name, FsListEntry** out, const char* file, int line) {
  if (out) *out = nullptr;
  if (!list || !name || !out) return ERROR_FILE_NOT_FOUND;
  _FsListLk_Lock(list, file, line);
  for (list_node_t* n = list->entries.first; n; n = n->next) {
    auto* e = static_cast<FsListEntry*>(n->object);
    if (!e->status) continue;
    if (strncasecmp(e->status->name, name, FSSTATUS_NAME_SIZE) == 0) {
      *out = e;
      return 0;
    }
  }
  _FsListLk_Unlock(list, kOwnSource, 196);
  return ERROR_FILE_NOT_FOUND;
}

void FsListRelease(FsList* list, FsListEntry** entry, const char* file, int line) {
  if (!list || !entry || !*entry) return;
  _FsListLk_Unlock(list, file, line);
  *entry = nullptr;
}

int FsListAdd(FsList* list, FsStatus** status, FsListEntry** out) {
  if (out) *out = nullptr;
  if (!list || !out) return W_EINVAL;
  auto* e = static_cast<FsListEntry*>(XR_ALLOC(sizeof(FsListEntry)));
  if (!e) return ERROR_NOT_ENOUGH_MEMORY;
  memset(e, 0, sizeof *e);
  list_node_init(&e->node, e);
  if (status) {
    e->status = *status;
    *status = nullptr;
  }
  _FsListLk_Lock(list, kOwnSource, 222);
  list_append(&list->entries, &e->node);
  *out = e;
  return 0;
}

void FsListRemove(FsList* list, FsListEntry** entry, int mode) {
  if (!list || !entry || !*entry) return;
  FsListEntry* e = *entry;
  list_node_t* next = e->node.next;
  list_remove(&list->entries, &e->node);
  *entry = mode == 2 && next ? static_cast<FsListEntry*>(next->object) : nullptr;
  FsListEntryFree(&e);
  if (!*entry) _FsListLk_Unlock(list, kOwnSource, 236);
}

void FsListSetStatus(FsListEntry* e, FsListKind kind) {
  if (!e) return;
  if (kind == FSLIST_KIND_INITIAL) {
    if (e->status_text[0] || e->status_code != 0) return;
    kind = FSLIST_KIND_SEEN;
  }
  bool configured = e->status && e->status->mntargs;
  bool mounted = e->status && e->status->mount_points[0] != '\0';
  if (kind == FSLIST_KIND_SEEN) {
    if (configured && mounted) {
      copy_text(e->status_text, "Mounted");
      e->status_code = FSLIST_MOUNTED;
    } else if (configured) {
      copy_text(e->status_text, "Mounting...");
      e->status_code = FSLIST_PENDING;
    } else if (mounted) {
      copy_text(e->status_text, "Unmount Pending...");
      e->status_code = FSLIST_UNMOUNTING;
    } else {
      copy_text(e->status_text, "Available");
      e->status_code = FSLIST_AVAILABLE;
    }
    return;
  }
  bool disconnected = strncmp(e->status_text, "Disconnected", FSLIST_TEXT_SIZE) == 0;
  if (configured) {
    copy_text(e->status_text, disconnected ? (mounted ? "Mounted" : "Mount Pending...")
                                           : "Disconnected");
    e->status_code = FSLIST_PENDING;
  } else if (mounted) {
    copy_text(e->status_text, "Server Unavailable/Unmount Pending...");
    e->status_code = FSLIST_PENDING;
  } else {
    copy_text(e->status_text, "Server Not Found");
    e->status_code = FSLIST_NOT_FOUND;
  }
}

void FsListShownMountPoint(const FsListEntry* e, char* out, int size) {
  if (!out || size <= 0) return;
  out[0] = '\0';
  const FsStatus* st = e ? e->status : nullptr;
  if (!st) return;
  // The volume's mount points: a list of texts, each ended by a NUL, the
  // list by an empty one (or the end of the field).
  const char* first = nullptr;
  bool at_record = false;
  char record[MNT_TEXT_SIZE] = "";
  if (st->mntargs)
    snprintf(record, sizeof record, "%.*s", static_cast<int>(MNT_TEXT_SIZE - 1),
             st->mntargs->mntpoint);
  for (size_t off = 0; off < sizeof st->mount_points && st->mount_points[off] != '\0';) {
    const char* mp = st->mount_points + off;
    size_t len = strnlen(mp, sizeof st->mount_points - off);
    if (off + len >= sizeof st->mount_points) break;
    if (!first) first = mp;
    if (st->mntargs && MntPointSame(mp, record)) at_record = true;
    off += len + 1;
  }
  const char* shown = st->mntargs && (at_record || !first) ? record : first ? first : "";
  snprintf(out, static_cast<size_t>(size), "%s", shown);
}

void FsListUpdateEntry(FsListEntry* e, FsStatus** status, FsListKind kind) {
  if (!e) return;
  if (status) {
    FsStatusFree(&e->status);
    e->status = *status;
    *status = nullptr;
  }
  FsListSetStatus(e, kind);
}
