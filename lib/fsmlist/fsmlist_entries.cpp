// The FSM list model's entries: reading, finding, inserting, replacing and
// removing lines, and the one-call append the configuration wizard uses.
#include <cstdio>
#include <cstring>

#include "fsmlist/fsmlist.h"

namespace {

constexpr int kAddAttempts = 100;

// The first field that reads as a number in 0..32767; 0 when none does.
int32_t line_priority(const CfgLine* line) {
  for (int i = 0; i < CFG_MAX_FIELDS && line->field[i]; ++i) {
    if (line->is_number[i] && line->number[i] >= 0 && line->number[i] <= FSMLIST_MAX_PRIORITY)
      return static_cast<int32_t>(line->number[i]);
  }
  return 0;
}

void copy_text(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", text ? text : "");
}

// The line database writes names without quotes, so a name holding a
// separator, a quote or a comment mark would read back as something else.
bool name_reads_back(const char* name) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    unsigned char c = *p;
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' || c == '=' ||
        c == '#' || c == '"' || c == 0x93 || c == 0x94)
      return false;
  }
  return true;
}

// Inserts the item's name and priority with the given comment as line n. The
// item is a caller's record: a name that does not end within it is refused,
// never cut (a cut name is another file system's). The line database
// refuses a comment that would not read back.
int insert_entry(FsmList* list, int n, const FsmListItem* item, const char* comment) {
  if (item->priority < 0 || item->priority > FSMLIST_MAX_PRIORITY) return FSMLIST_BAD_PRIORITY;
  if (strnlen(item->name, sizeof item->name) == sizeof item->name) return FSMLIST_BAD_LINE;
  const char* name = item->name;
  if (!name_reads_back(name)) return FSMLIST_BAD_LINE;
  // A line without a name has no priority: it would not read back.
  if (!name[0] && item->priority != 0) return FSMLIST_BAD_LINE;

  char number[16];
  char* fields[3] = {nullptr, nullptr, nullptr};
  if (item->priority != 0) {
    snprintf(number, sizeof number, "%d", item->priority);
    fields[0] = const_cast<char*>(".");
    fields[1] = number;
  }
  char msg[256];
  return CfgDbInsertLine(list->db, n, name[0] ? name : nullptr, fields,
                         comment[0] ? comment : nullptr, msg, sizeof msg);
}

}  // namespace

int FsmListGetEntry(FsmList* list, int n, FsmListItem* item) {
  if (!item) return CFG_STATUS_NO_VALUE;
  memset(item, 0, sizeof *item);
  item->index = n;
  CfgLine* line = nullptr;
  int rc = CfgDbGetLine(list ? list->db : nullptr, n, &line);
  if (rc != 0) return rc;
  if (line->name) {
    // An item carries the whole name or none: a cut name would show two
    // lines alike in their first characters as one, and be written back cut.
    if (strlen(line->name) >= sizeof item->name) return FSMLIST_BAD_LINE;
    copy_text(item->name, sizeof item->name, line->name);
    item->priority = line_priority(line);
  }
  if (line->comment) copy_text(item->comment, sizeof item->comment, line->comment);
  return 0;
}

int FsmListFind(FsmList* list, const char* name, FsmListItem* item) {
  if (!item) return CFG_STATUS_NO_VALUE;
  int index = -1;
  if (list && name && *name &&
      CfgDbFindLine(list->db, name, nullptr, nullptr, nullptr, &index) == 0 &&
      FsmListGetEntry(list, index, item) == 0)
    return 0;
  memset(item, 0, sizeof *item);
  item->index = -1;
  return FSMLIST_NO_ENTRY;
}

int FsmListPutEntry(FsmList* list, int n, const FsmListItem* item) {
  if (!list || !item) return CFG_STATUS_NO_VALUE;
  char comment[FSMLIST_COMMENT_SIZE];
  // The item is a caller's record: its texts are taken only up to their size.
  snprintf(comment, sizeof comment, "%.*s", FSMLIST_COMMENT_SIZE - 1, item->comment);
  return insert_entry(list, n, item, comment);
}

int FsmListReplaceEntry(FsmList* list, int n, const FsmListItem* item) {
  if (!list || !item) return CFG_STATUS_NO_VALUE;
  CfgLine* old = nullptr;
  if (CfgDbGetLine(list->db, n, &old) != 0) return FSMLIST_NO_ENTRY;
  char comment[FSMLIST_COMMENT_SIZE];
  snprintf(comment, sizeof comment, "%.*s", FSMLIST_COMMENT_SIZE - 1, item->comment);
  // An item holds at most 79 characters of a comment; when it carries the
  // line's comment unchanged but cut, the line keeps the whole comment. The
  // old line stays in place (owning that text) until the new one is in.
  const char* keep = comment;
  if (old->comment && strlen(old->comment) >= FSMLIST_COMMENT_SIZE - 1 &&
      strncmp(old->comment, comment, FSMLIST_COMMENT_SIZE - 1) == 0)
    keep = old->comment;
  int rc = insert_entry(list, n, item, keep);
  if (rc != 0) return rc;
  return FsmListDeleteEntry(list, n + 1);
}

int FsmListDeleteEntry(FsmList* list, int n) {
  return CfgDbDeleteLine(list ? list->db : nullptr, n);
}

int FsmListAddIfAbsent(const char* name) {
  // A name the list's items cannot hold whole is no file system's name here.
  if (!name || strlen(name) >= FSMLIST_NAME_SIZE) return -1;
  // Open, look, add and write back only if no one changed the file in
  // between; a change made meanwhile is read and the step taken again, so
  // names added at once by several processes are all kept. Each retry
  // follows another writer's success; the bound only stops a writer that
  // others outpace for ever.
  for (int attempt = 0; attempt < kAddAttempts; ++attempt) {
    FsmList* list = nullptr;
    if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return -1;
    FsmListItem item;
    if (FsmListFind(list, name, &item) != 0) {
      memset(&item, 0, sizeof item);
      copy_text(item.name, sizeof item.name, name);
      if (FsmListPutEntry(list, -1, &item) != 0) {
        FsmListClose(&list, 0);
        return -1;
      }
    }
    char msg[256];
    int rc = CfgDbWriteIfUnchanged(list->db, msg, sizeof msg);
    FsmListClose(&list, 0);
    if (rc == 0) return 0;
    if (rc != CFG_STATUS_CHANGED) return -1;
  }
  return -1;
}
