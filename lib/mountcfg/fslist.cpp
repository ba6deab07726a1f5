// The file-system list and its recursive lock; see fslist.h.
#include "mountcfg/fslist.h"

#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The list's entries by name, guarded by the list's lock. Every linked entry
// has a slot with its place in the list (places grow as entries are
// appended, so they order the entries as the list does) and, when it has a
// status record, its name's key; each key holds its entries in place order
// (one, but for names listed twice), so its first is the one a walk of the
// list in order meets first. When an allocation fails while the index is
// kept in step, it is marked stale, and the next find builds it again from
// the list (or, failing that too, walks the list).
struct FsListIndex {
  struct Slot {
    std::string key;
    uint64_t place = 0;
    bool keyed = false;
  };
  using Named = std::vector<std::pair<uint64_t, FsListEntry*>>;  // by place
  std::unordered_map<const FsListEntry*, Slot> slots;
  std::unordered_map<std::string, Named> by_name;
  uint64_t next_place = 0;
  bool stale = false;
};

namespace {

static_assert(std::is_standard_layout_v<FsList> && offsetof(FsList, entries) == 0,
              "an entry's node names its list through the list's entries");

// A name as FsListFind compares it: strncasecmp over a status record's name
// field, so the bytes up to a NUL or the field's end, each lowered as
// strncasecmp lowers it (tolower of the current locale).
std::string name_key(const char* name) {
  std::string key(name, strnlen(name, FSSTATUS_NAME_SIZE));
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// The list an entry is linked in, or null.
FsList* list_of(const FsListEntry* e) {
  return e->node.list ? reinterpret_cast<FsList*>(e->node.list) : nullptr;
}

// Files the entry under its status record's name (its slot exists).
void index_key(FsListIndex* index, FsListIndex::Slot* slot, FsListEntry* e) {
  slot->keyed = false;
  if (!e->status) return;
  slot->key = name_key(e->status->name);
  FsListIndex::Named& named = index->by_name[slot->key];
  auto at = named.end();
  while (at != named.begin() && (at - 1)->first > slot->place) --at;
  named.emplace(at, slot->place, e);
  slot->keyed = true;
}

void index_unkey(FsListIndex* index, FsListIndex::Slot* slot) {
  if (!slot->keyed) return;
  slot->keyed = false;
  auto it = index->by_name.find(slot->key);
  if (it == index->by_name.end()) return;
  FsListIndex::Named& named = it->second;
  for (auto at = named.begin(); at != named.end(); ++at) {
    if (at->first == slot->place) {
      named.erase(at);
      break;
    }
  }
  if (named.empty()) index->by_name.erase(it);
}

// Builds the index again from the list; false when memory runs out (it
// stays stale).
bool index_rebuild(FsList* list) {
  FsListIndex* index = list->index;
  index->slots.clear();
  index->by_name.clear();
  index->next_place = 0;
  try {
    for (list_node_t* n = list->entries.first; n; n = n->next) {
      auto* e = static_cast<FsListEntry*>(n->object);
      FsListIndex::Slot& slot = index->slots[e];
      slot.place = index->next_place++;
      index_key(index, &slot, e);
    }
  } catch (const std::bad_alloc&) {
    index->slots.clear();
    index->by_name.clear();
    index->stale = true;
    return false;
  }
  index->stale = false;
  return true;
}

// Adds an entry about to be appended; false (nothing added) when memory
// runs out.
bool index_link(FsList* list, FsListEntry* e) {
  FsListIndex* index = list->index;
  if (index->stale) return true;  // built again from the list when next used
  FsListIndex::Slot* slot = nullptr;
  try {
    slot = &index->slots[e];
    slot->place = index->next_place++;
    index_key(index, slot, e);
  } catch (const std::bad_alloc&) {
    if (slot) {
      index_unkey(index, slot);
      index->slots.erase(e);
    }
    return false;
  }
  return true;
}

void index_unlink(FsList* list, const FsListEntry* e) {
  FsListIndex* index = list->index;
  if (index->stale) return;
  auto it = index->slots.find(e);
  if (it == index->slots.end()) return;
  index_unkey(index, &it->second);
  index->slots.erase(it);
}

// Files a linked entry again under its (new) status record's name.
void index_rekey(FsList* list, FsListEntry* e) {
  FsListIndex* index = list->index;
  if (index->stale) return;
  auto it = index->slots.find(e);
  if (it == index->slots.end()) {
    index->stale = true;
    return;
  }
  FsListIndex::Slot& slot = it->second;
  try {
    // A new record of the same name (every scan's) keeps its place.
    if (e->status && slot.keyed && name_key(e->status->name) == slot.key) return;
    index_unkey(index, &slot);
    index_key(index, &slot, e);
  } catch (const std::bad_alloc&) {
    index_unkey(index, &slot);
    index->stale = true;
  }
}

// The first entry in list order, with a status record, named name as
// FsListFind compares names; null when none.
FsListEntry* index_find(FsList* list, const char* name) {
  FsListIndex* index = list->index;
  if (!index->stale || index_rebuild(list)) {
    try {
      auto it = index->by_name.find(name_key(name));
      return it == index->by_name.end() || it->second.empty() ? nullptr
                                                                : it->second.front().second;
    } catch (const std::bad_alloc&) {
    }
  }
  // No memory for the index: the walk it stands for.
  for (list_node_t* n = list->entries.first; n; n = n->next) {
    auto* e = static_cast<FsListEntry*>(n->object);
    if (e->status && strncasecmp(e->status->name, name, FSSTATUS_NAME_SIZE) == 0) return e;
  }
  return nullptr;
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
  list->index = new (std::nothrow) FsListIndex;
  if (!list->index) {
    list->~FsList();
    XR_FREE(block);
    return nullptr;
  }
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
  delete list->index;
  list->index = nullptr;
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
  // By the index: a walk of the list per find made every pass that finds
  // each of its names (the scan, the load of the configured file systems)
  // cost the square of the entries, under the lock the dialog waits on.
  if (FsListEntry* e = index_find(list, name)) {
    *out = e;
    return 0;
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
  if (!index_link(list, e)) {
    _FsListLk_Unlock(list, kOwnSource, 224);
    if (status) *status = e->status;
    XR_FREE(e);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  list_append(&list->entries, &e->node);
  *out = e;
  return 0;
}

void FsListRemove(FsList* list, FsListEntry** entry, int mode) {
  if (!list || !entry || !*entry) return;
  FsListEntry* e = *entry;
  list_node_t* next = e->node.next;
  index_unlink(list, e);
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

void FsListSetEntryStatus(FsListEntry* e, FsStatus** status) {
  if (!e || !status) return;
  FsStatusFree(&e->status);
  e->status = *status;
  *status = nullptr;
  if (FsList* list = list_of(e)) index_rekey(list, e);
}

void FsListUpdateEntry(FsListEntry* e, FsStatus** status, FsListKind kind) {
  if (!e) return;
  if (status) FsListSetEntryStatus(e, status);
  FsListSetStatus(e, kind);
}
