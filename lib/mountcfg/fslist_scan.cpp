// Refreshing the file-system list: the configured file systems, and one scan
// of the name server's list; see fslist.h.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/proto/nsreq.h"
#include "common/proto/pmap.h"
#include "mountcfg/fslist.h"
#include "mountcfg/fsstatus_private.h"
#include "mountcfg/msgbuf.h"
#include "winsim/status.h"

namespace {

constexpr const char* kSource = "XrNtFsList";
// A name server that never ends its list cannot keep a scan going for ever:
// the request's index is a 16-bit field, so a list that has not ended after
// its last index never will. Any list the field can carry is taken whole.
constexpr int kMaxScanEntries = 0x10000;
// The longest file-system name a mount record (and a status record) holds.
constexpr size_t kMaxName = FSSTATUS_NAME_SIZE - 1;
#ifdef XRFS_TESTING
std::atomic<int> g_walk_bound{0};
#endif

int walk_bound() {
#ifdef XRFS_TESTING
  if (int bound = g_walk_bound.load()) return bound;
#endif
  return kMaxScanEntries;
}

}  // namespace

#ifdef XRFS_TESTING
void fslist_walk_bound_set_for_tests(int max_entries) { g_walk_bound.store(max_entries); }
#endif

int FsListLoadConfigured(FsList* list) {
  if (!list) return W_EINVAL;
  VolList* configured = nullptr;
  int rc = VolListLoadConfigured(&configured);
  if (rc != 0) return rc;
  rc = FsListTakeConfigured(list, configured, nullptr);
  VolListFree(&configured);
  return rc;
}

int FsListTakeConfigured(FsList* list, VolList* configured, std::string* failed) {
  if (failed) failed->clear();
  if (!list) return W_EINVAL;
  int rc = 0;
  _FsListLk_Lock(list, kSource, __LINE__);
  for (VolNode* n = configured ? configured->first : nullptr; n && rc == 0; n = n->next) {
    if (!n->status) continue;
    const std::string name(n->status->name, strnlen(n->status->name, kMaxName));
    FsListEntry* e = nullptr;
    if (FsListFind(list, name.c_str(), &e, kSource, __LINE__) == 0) {
      FsListUpdateEntry(e, &n->status, FSLIST_KIND_INITIAL);
    } else if ((rc = FsListAdd(list, &n->status, &e)) == 0) {
      FsListUpdateEntry(e, nullptr, FSLIST_KIND_INITIAL);
    } else if (failed) {
      *failed = name;
    }
    if (e) e->flags |= FSLIST_LOADED;
    FsListRelease(list, &e, kSource, __LINE__);
  }
  _FsListLk_Unlock(list, kSource, __LINE__);
  return rc;
}

int FsListTakeListed(FsList* list, const char* name, FsListQueryFn query, void* context,
                     int* step) {
  if (step) *step = FSLIST_TAKE_OK;
  if (!list || !name) return W_EINVAL;
  if (strnlen(name, kMaxName + 1) > kMaxName) {
    if (step) *step = FSLIST_TAKE_NAME;
    return W_ENAMETOOLONG;
  }
  // The lock comes first: a status built before it could be older than the
  // one a holder of the lock (the mount properties' Apply) puts in.
  _FsListLk_Lock(list, kSource, __LINE__);
  FsStatus* status = nullptr;
  int rc = query ? query(context, name, &status) : FsStatusQuery(name, &status);
  int failed = FSLIST_TAKE_OK;
  FsListEntry* e = nullptr;
  if (rc != 0) {
    failed = FSLIST_TAKE_STATUS;
  } else if ((rc = FsListFind(list, name, &e, kSource, __LINE__)) == 0) {
    FsListUpdateEntry(e, &status, FSLIST_KIND_SEEN);
    e->flags &= ~FSLIST_NOT_SEEN;
  } else if (rc != ERROR_FILE_NOT_FOUND) {
    failed = FSLIST_TAKE_FIND;
  } else if ((rc = FsListAdd(list, &status, &e)) != 0) {
    failed = FSLIST_TAKE_ADD;
  } else {
    FsListUpdateEntry(e, nullptr, FSLIST_KIND_SEEN);
  }
  FsListRelease(list, &e, kSource, __LINE__);
  FsStatusFree(&status);
  _FsListLk_Unlock(list, kSource, __LINE__);
  if (step) *step = failed;
  return rc;
}

void FsListTakeMessage(int step, const char* name, int rc, char* buffer, int length) {
  const unsigned hex = static_cast<unsigned>(rc);
  switch (step) {
    case FSLIST_TAKE_STATUS:
      msg_set(buffer, length, "Error retrieving file system status for %s (%d/0x%X)", name, rc,
              hex);
      break;
    case FSLIST_TAKE_ADD:
      msg_set(buffer, length, "Error updating list FS=%s (%d/0x%X)", name, rc, hex);
      break;
    case FSLIST_TAKE_NAME:
      msg_set(buffer, length,
              "File system name from Name Server is too long (at most %d characters): %.64s... "
              "(%d/0x%X)",
              static_cast<int>(kMaxName), name, rc, hex);
      break;
    default:
      msg_set(buffer, length, "Internal error in FS list %s (%d/0x%X)", name, rc, hex);
      break;
  }
}

int FsListTakeEachListed(FsList* list, const std::vector<std::string>& names,
                         FsListQueryFn query, void* context, int* taken, char* err,
                         int err_size) {
  if (taken) *taken = 0;
  if (!list) return W_EINVAL;
  int result = 0;
  _FsListLk_Lock(list, kSource, __LINE__);
  for (size_t i = 0; i < names.size(); ++i) {
    int step = FSLIST_TAKE_OK;
    int rc = FsListTakeListed(list, names[i].c_str(), query, context, &step);
    if (taken) *taken = static_cast<int>(i) + 1;
    if (rc == 0) continue;
    if (step == FSLIST_TAKE_NAME) {
      // Refused whole, and said; the names after it are still taken.
      if (result == 0) {
        result = rc;
        FsListTakeMessage(step, names[i].c_str(), rc, err, err_size);
      }
      continue;
    }
    result = rc;
    FsListTakeMessage(step, names[i].c_str(), rc, err, err_size);
    break;
  }
  _FsListLk_Unlock(list, kSource, __LINE__);
  return result;
}

int FsListReadListed(int socket, FsListWalkFn go_on, void* context,
                     std::vector<std::string>* names, char* err, int err_size) {
  msg_clear(err, err_size);
  if (!names) return W_EINVAL;
  int result = 0;
  const int bound = walk_bound();
  auto msg = std::make_unique<pm_msg_t>();
  for (int index = 0;; ++index) {
    const bool stopped = go_on && !go_on(context);
    if (stopped || index >= bound) {
      result = stopped ? ERROR_OPERATION_ABORTED : ERROR_BUFFER_OVERFLOW;
      msg_set(err, err_size, "Error retrieving FS list from Name Server (%d).", result);
      break;
    }
    memset(msg.get(), 0, sizeof *msg);
    int rc = FsmListEntry(socket, index, msg.get(), err, err_size);
    if (rc == 2) {
      msg_clear(err, err_size);
      break;
    }
    if (rc != 0) {
      result = rc;
      if (msg_used(err, err_size) == 0) {
        if (rc == -1)
          msg_set(err, err_size, "Error retrieving FS list from Name Server.");
        else
          msg_set(err, err_size, "Error retrieving FS list from Name Server (%d).", rc);
      }
      break;
    }
    // The whole field: a name that fills it is taken as it is (and refused
    // as too long when taken), never cut to another file system's name.
    names->emplace_back(msg->name, strnlen(msg->name, sizeof msg->name));
  }
  return result;
}

int FsListScan(FsList* list, int socket, int* count, char* err, int err_size) {
  msg_clear(err, err_size);
  if (count) *count = 0;
  if (!list) return W_EINVAL;

  // Mark: every entry is unseen until the name server lists it.
  for (FsListEntry* e = FsListFirst(list, kSource, 52); e; e = FsListNext(list, e))
    e->flags |= FSLIST_NOT_SEEN;

  std::vector<std::string> names;
  int result = FsListReadListed(socket, nullptr, nullptr, &names, err, err_size);
  int listed = static_cast<int>(names.size());

  // The listed file systems' statuses come from one walk of the store and one
  // enumeration of the volumes, made under the lock (a record the mount
  // properties write while the scan waits for it is never replaced by an
  // older one) and held until every listed name is taken.
  if (!names.empty()) {
    _FsListLk_Lock(list, kSource, __LINE__);
    FsStatusBatch statuses(names);
    int taken = 0;
    int rc = FsListTakeEachListed(list, names, &FsStatusBatch::Query, &statuses, &taken, err,
                                  err_size);
    if (rc != 0) {
      // The walk ends here: what the name server said after this name was
      // not taken.
      result = rc;
      listed = taken;
    }
    _FsListLk_Unlock(list, kSource, __LINE__);
  }
  if (count) *count = listed;

  // Sweep, whether the walk succeeded or not.
  FsListSweep(list, nullptr, nullptr);
  return result;
}

namespace {

// The sweep with every status it builds coming from query.
void sweep(FsList* list, FsListQueryFn query, void* context) {
  FsListEntry* e = FsListFirst(list, kSource, __LINE__);
  while (e) {
    const bool unseen = (e->flags & FSLIST_NOT_SEEN) != 0;
    FsStatus* fresh = nullptr;
    // Neither the scan nor the load of the configured file systems built
    // this entry's record: what it knew may be gone.
    if (unseen && !(e->flags & FSLIST_LOADED) && e->status) {
      char name[FSSTATUS_NAME_SIZE];
      memcpy(name, e->status->name, sizeof name);
      name[sizeof name - 1] = '\0';
      if (query(context, name, &fresh) != 0) FsStatusFree(&fresh);
    }
    FsListUpdateEntry(e, fresh ? &fresh : nullptr,
                      unseen ? FSLIST_KIND_NOT_SEEN : FSLIST_KIND_SEEN);
    e->flags &= ~FSLIST_LOADED;
    if (e->status_code == FSLIST_NOT_FOUND)
      FsListRemove(list, &e, 2);
    else
      e = FsListNext(list, e);
  }
  FsListEndScan(list, &e);
}

int query_one(void*, const char* name, FsStatus** out) { return FsStatusQuery(name, out); }

}  // namespace

std::vector<std::string> FsListSweepNames(FsList* list) {
  std::vector<std::string> names;
  if (!list) return names;
  for (FsListEntry* e = FsListFirst(list, kSource, __LINE__); e; e = FsListNext(list, e)) {
    if ((e->flags & FSLIST_NOT_SEEN) && !(e->flags & FSLIST_LOADED) && e->status)
      names.emplace_back(e->status->name, strnlen(e->status->name, FSSTATUS_NAME_SIZE - 1));
  }
  return names;
}

void FsListSweep(FsList* list, FsListQueryFn query, void* context) {
  if (!list) return;
  if (query) {
    sweep(list, query, context);
    return;
  }
  // The entries to query again are named first and their statuses built
  // from one walk of the store and one enumeration of the volumes, all
  // under the lock the sweep holds.
  _FsListLk_Lock(list, kSource, __LINE__);
  std::vector<std::string> names = FsListSweepNames(list);
  if (names.empty()) {
    sweep(list, &query_one, nullptr);
  } else {
    FsStatusBatch statuses(names);
    sweep(list, &FsStatusBatch::Query, &statuses);
  }
  _FsListLk_Unlock(list, kSource, __LINE__);
}

int FsListRefresh(FsList* list, int* count, char* err, int err_size) {
  msg_clear(err, err_size);
  if (count) *count = 0;
  if (!list) return W_EINVAL;
  char host[FSM_PMAP_HOST_SIZE];
  int rc = FsmGetPortMapperHost(sizeof host, host);
  if (rc != 0) {
    msg_set(err, err_size, "Can't get local host name (%d/0x%X)", rc, static_cast<unsigned>(rc));
    return rc;
  }
  char text[256];
  text[0] = '\0';
  int sock = FsmPmConnect(host, text, sizeof text);
  if (sock < 0) {
    if (text[0])
      msg_set(err, err_size, "%s", text);
    else
      msg_set(err, err_size, "Can't connect to local FSMPM (%d/0x%X)", -1, 0xFFFFFFFFu);
    return -1;
  }
  rc = FsListScan(list, sock, count, err, err_size);
  close(sock);
  return rc;
}
