// The FSM list model's life: opening, reloading, saving and closing the file,
// and telling unsaved edits from changes made on disk.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/startup/root.h"
#include "fsmlist/fsmlist.h"
#include "winsim/paths.h"

namespace {

// Reads the file into the model's lines and a saved copy of them.
int load(FsmList* list, const char* path, int flags) {
  char msg[256];
  int rc = CfgDbOpen(path, flags, CFG_MODE_WORDS, &list->db, msg, sizeof msg);
  if (rc != 0) return rc;
  return CfgDbDuplicate(&list->saved, list->db, msg, sizeof msg);
}

void unload(FsmList* list) {
  CfgDbClose(&list->saved, 0, nullptr, 0);
  CfgDbClose(&list->db, 0, nullptr, 0);
}

}  // namespace

int FsmListPath(char* buffer, int size) {
  if (!buffer || size <= 0) return FSMLIST_BAD_LINE;
  int n = snprintf(buffer, static_cast<size_t>(size), "%s/config/fsmlist", get_install_root());
  if (n < 0 || n >= size) {
    buffer[0] = '\0';
    return FSMLIST_BAD_LINE;
  }
  return 0;
}

uint32_t FsmListFileTime(const char* path) {
  std::string host;
  struct stat st;
  if (!path || !winsim::host_path(path, &host) || stat(host.c_str(), &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_mtim.tv_sec);
}

int FsmListOpen(FsmList** out, int flags) {
  if (!out) return CFG_STATUS_NO_VALUE;
  *out = nullptr;
  char path[CFG_PATH_CHARS + 1];
  if (FsmListPath(path, sizeof path) != 0) return FSMLIST_BAD_LINE;
  auto* list = static_cast<FsmList*>(XR_ALLOC(sizeof(FsmList)));
  if (!list) return FSMLIST_NO_MEMORY;
  memset(list, 0, sizeof *list);
  list->file_time = FsmListFileTime(path);
  list->reads = 1;
  int rc = load(list, path, flags);
  if (rc != 0) {
    unload(list);
    XR_FREE(list);
    return rc;
  }
  *out = list;
  return 0;
}

int FsmListClose(FsmList** listp, int save) {
  if (!listp || !*listp) return 0;
  FsmList* list = *listp;
  *listp = nullptr;
  char msg[256];
  int rc = CfgDbClose(&list->db, save == 1 ? 1 : 0, msg, sizeof msg);
  CfgDbClose(&list->saved, 0, nullptr, 0);
  XR_FREE(list);
  return rc;
}

int FsmListModified(const FsmList* list) {
  if (!list) return 0;
  return CfgDbCompare(list->db, list->saved) == 0 ? 0 : 1;
}

int FsmListRefresh(FsmList* list) {
  if (!list) return FSMLIST_NO_ENTRY;
  // The text itself decides: a file's times and size can be given back
  // after a rewrite (a copy that keeps times, a restore), and times change
  // without a change of text.
  if (CfgDbFileUnchanged(list->db) == 0) return 0;
  // With edits the answer is a question to the user: what the file holds
  // now is what an overwrite may replace.
  if (FsmListModified(list))
    return CfgDbFileUnchanged(list->db, &list->seen) == 0 ? 0 : FSMLIST_CHANGED;
  char path[CFG_PATH_CHARS + 1];
  if (FsmListPath(path, sizeof path) != 0) return FSMLIST_BAD_LINE;
  // The file is read into new lines first: a file that cannot be read
  // leaves the lines as last read, so that the caller keeps showing what it
  // read and the next refresh tries the file again.
  FsmList fresh;
  memset(&fresh, 0, sizeof fresh);
  fresh.file_time = FsmListFileTime(path);
  int rc = load(&fresh, path, FSMLIST_OPEN_FLAGS);
  if (rc != 0) {
    unload(&fresh);
    return rc;
  }
  unload(list);
  fresh.reads = list->reads + 1;
  fresh.seen = list->seen;
  *list = fresh;
  return 0;
}

namespace {

enum class Over { Any, AsRead, Seen };

int save(FsmList* list, Over over) {
  if (!list) return FSMLIST_NO_ENTRY;
  char msg[256];
  int rc = over == Over::AsRead ? CfgDbWriteIfUnchanged(list->db, msg, sizeof msg)
           : over == Over::Seen ? CfgDbWriteOver(list->db, &list->seen, msg, sizeof msg)
                                : CfgDbWrite(list->db, msg, sizeof msg);
  if (rc == CFG_STATUS_CHANGED) {
    // What the file holds now is the change the caller tells of.
    if (over == Over::AsRead) CfgDbFileUnchanged(list->db, &list->seen);
    return FSMLIST_CHANGED;
  }
  if (rc != 0) return rc;
  // The line database now compares the file with the text it wrote, so the
  // model's own write is no change made by another process.
  CfgDbClose(&list->saved, 0, nullptr, 0);
  return CfgDbDuplicate(&list->saved, list->db, msg, sizeof msg);
}

}  // namespace

int FsmListSave(FsmList* list) { return save(list, Over::Any); }

int FsmListSaveIfUnchanged(FsmList* list) { return save(list, Over::AsRead); }

int FsmListOverwrite(FsmList* list) { return save(list, Over::Seen); }
