// Refreshing the file-system list: the configured file systems, and one scan
// of the name server's list; see fslist.h.
#include <unistd.h>

#include <cstring>

#include "common/nsreq.h"
#include "common/pmap.h"
#include "mountcfg/fslist.h"
#include "mountcfg/msgbuf.h"
#include "winsim/status.h"

namespace {

constexpr const char* kSource = "XrNtFsList";
// A name server that never ends its list cannot keep a scan going for ever.
constexpr int kMaxScanEntries = 4096;

}  // namespace

int FsListLoadConfigured(FsList* list) {
  if (!list) return W_EINVAL;
  VolList* configured = nullptr;
  int rc = VolListLoadConfigured(&configured);
  if (rc != 0) return rc;
  for (VolNode* n = configured->first; n && rc == 0; n = n->next) {
    if (!n->status) continue;
    char name[FSSTATUS_NAME_SIZE];
    memcpy(name, n->status->name, sizeof name);
    name[sizeof name - 1] = '\0';
    FsListEntry* e = nullptr;
    if (FsListFind(list, name, &e, kSource, 31) == 0) {
      FsListUpdateEntry(e, &n->status, FSLIST_KIND_INITIAL);
    } else if ((rc = FsListAdd(list, &n->status, &e)) == 0) {
      FsListUpdateEntry(e, nullptr, FSLIST_KIND_INITIAL);
    }
    FsListRelease(list, &e, kSource, 38);
  }
  VolListFree(&configured);
  return rc;
}

int FsListScan(FsList* list, int socket, int* count, char* err, int err_size) {
  msg_clear(err, err_size);
  if (count) *count = 0;
  if (!list) return W_EINVAL;

  // Mark: every entry is unseen until the name server lists it.
  for (FsListEntry* e = FsListFirst(list, kSource, 52); e; e = FsListNext(list, e))
    e->flags |= FSLIST_NOT_SEEN;

  int result = 0;
  int listed = 0;
  auto* msg = new pm_msg_t;
  for (int index = 0;; ++index) {
    if (index >= kMaxScanEntries) {
      result = ERROR_BUFFER_OVERFLOW;
      msg_set(err, err_size, "Error retrieving FS list from Name Server (%d).", result);
      break;
    }
    memset(msg, 0, sizeof *msg);
    int rc = FsmListEntry(socket, index, msg, err, err_size);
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
    ++listed;
    char name[PM_NAME_SIZE];
    memcpy(name, msg->name, sizeof name);
    name[sizeof name - 1] = '\0';
    FsStatus* status = nullptr;
    if ((rc = FsStatusQuery(name, &status)) != 0) {
      result = rc;
      msg_set(err, err_size, "Error retrieving file system status for %s (%d/0x%X)", name, rc,
              static_cast<unsigned>(rc));
      break;
    }
    FsListEntry* e = nullptr;
    rc = FsListFind(list, name, &e, kSource, 98);
    if (rc == 0) {
      FsListUpdateEntry(e, &status, FSLIST_KIND_SEEN);
      e->flags &= ~FSLIST_NOT_SEEN;
    } else if (rc == ERROR_FILE_NOT_FOUND) {
      if ((rc = FsListAdd(list, &status, &e)) != 0) {
        FsStatusFree(&status);
        result = rc;
        msg_set(err, err_size, "Error updating list FS=%s (%d/0x%X)", name, rc,
                static_cast<unsigned>(rc));
        break;
      }
      FsListUpdateEntry(e, nullptr, FSLIST_KIND_SEEN);
    } else {
      FsStatusFree(&status);
      result = rc;
      msg_set(err, err_size, "Internal error in FS list %s (%d/0x%X)", name, rc,
              static_cast<unsigned>(rc));
      break;
    }
    FsListRelease(list, &e, kSource, 119);
  }
  delete msg;
  if (count) *count = listed;

  // Sweep, whether the walk succeeded or not.
  FsListEntry* e = FsListFirst(list, kSource, 126);
  while (e) {
    FsListUpdateEntry(e, nullptr,
                      (e->flags & FSLIST_NOT_SEEN) ? FSLIST_KIND_NOT_SEEN : FSLIST_KIND_SEEN);
    if (e->status_code == FSLIST_NOT_FOUND)
      FsListRemove(list, &e, 2);
    else
      e = FsListNext(list, e);
  }
  FsListEndScan(list, &e);
  return result;
}

int FsListRefresh(FsList* list, int* count, char* err, int err_size) {
  msg_clear(err, err_size);
  if (count) *count = 0;
  if (!list) return W_EINVAL;
  char host[64];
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
