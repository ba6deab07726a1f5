// The FSM list model's entries: reading, finding, inserting, replacing and
// removing lines, and the one-call append the configuration wizard uses.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fsmlist/fsmlist.h"

namespace {

constexpr int kAddAttempts = 100;

// Whether field i of the line reads as a priority: a number in 0..32767.
bool is_priority(const CfgLine* line, int i) {
  return line->is_number[i] && line->number[i] >= 0 && line->number[i] <= FSMLIST_MAX_PRIORITY;
}

// The index of the line's priority field (the first that reads as a
// priority), or -1 when it has none.
int priority_field(const CfgLine* line) {
  for (int i = 0; i < CFG_MAX_FIELDS && line->field[i]; ++i)
    if (is_priority(line, i)) return i;
  return -1;
}

// The line's priority; 0 when it has none.
int32_t line_priority(const CfgLine* line) {
  int at = priority_field(line);
  return at < 0 ? 0 : static_cast<int32_t>(line->number[at]);
}

void copy_text(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", text ? text : "");
}

// What an item gives a line: a priority in 0..32767 (else 11), and a name
// that ends within the item (else 22: a cut name is another file system's,
// never taken); a line without a name has no priority. Whether the name can
// be written so that it reads back as itself (in quotes when it holds a
// blank, '=' or '#') is the line database's one rule, which refuses the
// line with 22 (CfgDbTokenReadsBack).
int check_item(const FsmListItem* item) {
  if (item->priority < 0 || item->priority > FSMLIST_MAX_PRIORITY) return FSMLIST_BAD_PRIORITY;
  if (strnlen(item->name, sizeof item->name) == sizeof item->name) return FSMLIST_BAD_LINE;
  if (!item->name[0] && item->priority != 0) return FSMLIST_BAD_LINE;
  return 0;
}

// Links in a line of the item's name with these fields (null-ended) and
// comment as line n. The line database refuses what would not read back.
int insert_line(FsmList* list, int n, const FsmListItem* item, char* const* fields,
                const char* comment) {
  char msg[256];
  return CfgDbInsertLine(list->db, n, item->name[0] ? item->name : nullptr, fields,
                         comment[0] ? comment : nullptr, msg, sizeof msg);
}

// Inserts the item's name and priority with the given comment as line n.
int insert_entry(FsmList* list, int n, const FsmListItem* item, const char* comment) {
  int rc = check_item(item);
  if (rc != 0) return rc;
  char number[16];
  char* fields[3] = {nullptr, nullptr, nullptr};
  if (item->priority != 0) {
    snprintf(number, sizeof number, "%d", item->priority);
    fields[0] = const_cast<char*>(".");
    fields[1] = number;
  }
  return insert_line(list, n, item, fields, comment);
}

// The fields of a line whose priority becomes priority: the line's own
// fields, with only the priority changed. The priority field takes the new
// number in place; a line without one gets "." and the number after its
// fields; priority 0 drops the priority field (and the "." before it) when
// no later field would then read as the priority, else writes 0 in place.
// Fields that are not the priority are carried as they are. 22 when the
// line cannot take two more fields.
int fields_with_priority(const CfgLine* line, int32_t priority, char* number,
                         std::vector<char*>* out) {
  out->clear();
  int count = 0;
  while (count < CFG_MAX_FIELDS && line->field[count]) ++count;
  const int at = priority_field(line);
  snprintf(number, 16, "%d", priority);
  if (at < 0) {
    out->assign(line->field, line->field + count);
    if (priority != 0) {
      if (count + 2 > CFG_MAX_FIELDS) return FSMLIST_BAD_LINE;
      out->push_back(const_cast<char*>("."));
      out->push_back(number);
    }
  } else if (priority != 0) {
    out->assign(line->field, line->field + count);
    (*out)[static_cast<size_t>(at)] = number;
  } else {
    bool later = false;
    for (int i = at + 1; i < count; ++i) later = later || is_priority(line, i);
    const bool dot = at > 0 && strcmp(line->field[at - 1], ".") == 0;
    for (int i = 0; i < count; ++i) {
      if (!later && (i == at || (dot && i == at - 1))) continue;
      out->push_back(i == at ? number : line->field[i]);
    }
  }
  out->push_back(nullptr);
  return 0;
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
  int rc = check_item(item);
  if (rc != 0) return rc;
  char comment[FSMLIST_COMMENT_SIZE];
  snprintf(comment, sizeof comment, "%.*s", FSMLIST_COMMENT_SIZE - 1, item->comment);
  // An item holds at most 79 characters of a comment; when it carries the
  // line's comment unchanged but cut, the line keeps the whole comment. The
  // old line stays in place (owning its texts) until the new one is in.
  const char* keep = comment;
  if (old->comment && strlen(old->comment) >= FSMLIST_COMMENT_SIZE - 1 &&
      strncmp(old->comment, comment, FSMLIST_COMMENT_SIZE - 1) == 0)
    keep = old->comment;
  // The line keeps every field but its priority: an item carries no other
  // field, and a line rebuilt from it would lose them.
  char number[16];
  std::vector<char*> fields;
  rc = fields_with_priority(old, item->priority, number, &fields);
  if (rc != 0) return rc;
  rc = insert_line(list, n, item, fields.data(), keep);
  if (rc != 0) return rc;
  return FsmListDeleteEntry(list, n + 1);
}

int FsmListDeleteEntry(FsmList* list, int n) {
  return CfgDbDeleteLine(list ? list->db : nullptr, n);
}

int FsmListAddIfAbsent(const char* name, int* status) {
  int unused = 0;
  int& failure = status ? *status : unused;
  failure = 0;
  // A name the list's items cannot hold whole is no file system's name here.
  if (!name || strlen(name) >= FSMLIST_NAME_SIZE) {
    failure = FSMLIST_BAD_LINE;
    return -1;
  }
  // Open, look, add and write back only if no one changed the file in
  // between; a change made meanwhile is read and the step taken again, so
  // names added at once by several processes are all kept. Each retry
  // follows another writer's success; the bound only stops a writer that
  // others outpace for ever.
  for (int attempt = 0; attempt < kAddAttempts; ++attempt) {
    FsmList* list = nullptr;
    if ((failure = FsmListOpen(&list, FSMLIST_OPEN_FLAGS)) != 0) return -1;
    FsmListItem item;
    if (FsmListFind(list, name, &item) != 0) {
      memset(&item, 0, sizeof item);
      copy_text(item.name, sizeof item.name, name);
      if ((failure = FsmListPutEntry(list, -1, &item)) != 0) {
        FsmListClose(&list, 0);
        return -1;
      }
    }
    char msg[256];
    int rc = CfgDbWriteIfUnchanged(list->db, msg, sizeof msg);
    FsmListClose(&list, 0);
    if (rc == 0) return 0;
    failure = rc == CFG_STATUS_CHANGED ? FSMLIST_CHANGED : rc;
    if (rc != CFG_STATUS_CHANGED) return -1;
  }
  return -1;
}
