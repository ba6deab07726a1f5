// The line database: reading a file into lines, and the operations on the
// list of lines (finding, inserting, deleting, copying, comparing).
#include "mountcfg/cfgdb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "common/base/alloc.h"
#include "mountcfg/cfgdb_private.h"
#include "mountcfg/msgbuf.h"
#include "winsim/paths.h"

namespace {

// ---- The list and its indexes ----

uint32_t name_hash(const char* name) {
  return static_cast<uint32_t>(std::hash<std::string_view>()(name));
}

// Links line in after `after` (none: first), keeping the indexes: an
// append extends them, any other change leaves them to be built again.
void link_after(CfgDb* db, CfgLine* after, CfgLine* line) {
  CfgDbState* st = db->state;
  line->prev = after;
  line->next = after ? after->next : db->first;
  if (line->next) line->next->prev = line;
  if (after)
    after->next = line;
  else
    db->first = line;
  if (!st) return;
  if (line->next) {
    st->lines_valid = false;
    st->names.valid = false;
    return;
  }
  st->last = line;
  if (st->lines_valid) {
    try {
      st->lines.push_back(line);
    } catch (const std::bad_alloc&) {
      st->lines_valid = false;
    }
  }
  if (st->names.valid && !(st->lines_valid && st->names.add(line, int(st->lines.size()) - 1)))
    st->names.valid = false;
}

void unlink(CfgDb* db, CfgLine* line) {
  if (db && db->first == line) db->first = line->next;
  if (line->prev) line->prev->next = line->next;
  if (line->next) line->next->prev = line->prev;
  CfgDbState* st = db ? db->state : nullptr;
  if (st) {
    if (st->last == line) st->last = line->prev;
    if (st->lines_valid && !st->lines.empty() && st->lines.back() == line)
      st->lines.pop_back();
    else
      st->lines_valid = false;
    st->names.valid = false;
  }
  line->prev = line->next = nullptr;
}

// Reads the whole file from its start into *text. A line's sizes and
// offsets are ints: a file beyond INT32_MAX bytes is no configuration file,
// and is refused as too long (22) before it is read.
int read_text(FileHandle* file, std::string* text, char* msg, int len) {
  text->clear();
  int rc = FileSeek(file, 0);
  if (rc != 0) {
    msg_set(msg, len, "HYFS Cfg: Internal Error: seek failed (%d)", rc);
    return rc;
  }
  // Read straight into the text at the size the file has; a file that grows
  // meanwhile is read on to its end through a small buffer, so a small file
  // costs no more memory than its bytes.
  struct stat st;
  size_t size = fstat(file->fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0;
  if (size > INT32_MAX) {
    msg_set(msg, len, "HYFS Cfg: Internal error reading cfg file (%d)", CFG_STATUS_TOO_LONG);
    return CFG_STATUS_TOO_LONG;
  }
  text->resize(size);
  size_t got = 0;
  while (rc == 0 && got < size) {
    int n = static_cast<int>(std::min<size_t>(size - got, INT32_MAX));
    rc = FileRead(file, text->data() + got, &n);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text->resize(got);
  char more[4096];
  while (rc == 0) {
    int n = sizeof more;
    rc = FileRead(file, more, &n);
    if (rc != 0 || n == 0) break;
    if (text->size() + size_t(n) > INT32_MAX) {
      msg_set(msg, len, "HYFS Cfg: Internal error reading cfg file (%d)", CFG_STATUS_TOO_LONG);
      return CFG_STATUS_TOO_LONG;
    }
    text->append(more, static_cast<size_t>(n));
  }
  if (rc != 0) msg_set(msg, len, "HYFS Cfg: Internal error reading cfg file (%d)", rc);
  return rc;
}

// Reads the file into lines, each whole whatever its length, keeping its
// bytes as its raw text.
int read_lines(CfgDb* db, char* msg, int len) {
  auto text = std::make_shared<std::string>();
  int rc = read_text(db->file, text.get(), msg, len);
  if (rc != 0) return rc;
  CfgDbState* st = db->state;
  st->bytes = text;
  st->file_is_bytes = true;
  st->lines.clear();
  st->lines.reserve(text->size() / 16 + 16);  // room only: untouched room costs nothing
  st->lines_valid = true;
  const auto* data = reinterpret_cast<const unsigned char*>(text->data());
  CfgScan scan;
  for (size_t at = 0; at < text->size();) {
    size_t content = 0;
    size_t taken = cfg_line_extent(data + at, text->size() - at, &content);
    cfg_scan(data + at, content, db->mode, &scan);
    if (scan.too_many) {
      msg_set(msg, len, "Line '%s' has too many fields.",
              scan.name >= 0 ? scan.text.c_str() + scan.name : "");
      return CFG_STATUS_TOO_LONG;
    }
    CfgLine* line = cfg_line_from_scan(scan, db->mode, &st->arena);
    if (!line) {
      msg_set(msg, len, "HYFS Cfg: Out of memory");
      return CFG_STATUS_NO_MEMORY;
    }
    line->raw = text->data() + at;
    line->raw_size = static_cast<int>(taken);
    line->raw_end = static_cast<int>(content);
    link_after(db, st->last, line);
    at += taken;
  }
  return 0;
}

void free_lines(CfgDb* db) {
  while (db->first) {
    CfgLine* line = db->first;
    CfgLineFree(db, &line);
  }
}

// The database's state, made when missing; none when memory runs out.
CfgDbState* new_state() { return new (std::nothrow) CfgDbState; }

bool set_out_of_memory(char* buffer, int length) {
  msg_set(buffer, length, "HYFS Cfg: Out of memory");
  return false;
}

}  // namespace

// ---- Indexes ----

void CfgNameIndex::clear() {
  slots_.clear();
  used_ = 0;
  valid = false;
}

bool CfgNameIndex::grow(size_t lines) {
  size_t want = 16;
  while (want < 2 * lines + 2) want *= 2;
  if (want <= slots_.size()) return true;
  std::vector<Slot> old;
  old.swap(slots_);
  try {
    slots_.assign(want, Slot{0, -1});
  } catch (const std::bad_alloc&) {
    clear();
    return false;
  }
  used_ = 0;
  // Old slots go back in index order, so each hash keeps its first line.
  std::sort(old.begin(), old.end(), [](const Slot& a, const Slot& b) { return a.index < b.index; });
  for (const Slot& s : old)
    if (s.index >= 0) put(s.hash, s.index);
  return true;
}

void CfgNameIndex::put(uint32_t hash, int index) {
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i].index < 0) {
      slots_[i] = Slot{hash, index};
      ++used_;
      return;
    }
    if (slots_[i].hash == hash) return;  // an earlier line has it
  }
}

bool CfgNameIndex::build(const std::vector<CfgLine*>& lines) {
  clear();
  if (!grow(lines.size())) return false;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i]->name) put(name_hash(lines[i]->name), static_cast<int>(i));
  valid = true;
  return true;
}

bool CfgNameIndex::add(const CfgLine* line, int index) {
  if (!line->name) return true;
  if (!grow(used_ + 1)) return false;
  put(name_hash(line->name), index);
  return true;
}

int CfgNameIndex::find(const char* name, const std::vector<CfgLine*>& lines) const {
  if (slots_.empty()) return -1;
  uint32_t hash = name_hash(name);
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.index < 0) return -1;
    if (s.hash != hash) continue;
    const CfgLine* line = lines[static_cast<size_t>(s.index)];
    return line->name && strcmp(line->name, name) == 0 ? s.index : -2;
  }
}

bool cfgdb_index_lines(CfgDb* db) {
  CfgDbState* st = db->state;
  if (st->lines_valid) return true;
  st->names.valid = false;
  try {
    st->lines.clear();
    for (CfgLine* line = db->first; line; line = line->next) st->lines.push_back(line);
  } catch (const std::bad_alloc&) {
    st->lines.clear();
    return false;
  }
  st->lines_valid = true;
  return true;
}

// ---- Database ----

int CfgDbOpen(const char* path, int open_flags, int mode, CfgDb** out, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!out) return CFG_STATUS_NO_VALUE;
  *out = nullptr;
  if (!path) return CFG_STATUS_NO_VALUE;
  auto* db = static_cast<CfgDb*>(XR_ALLOC(sizeof(CfgDb)));
  if (!db) {
    msg_set(buffer, length, "HYFS Cfg: Out of memory");
    return CFG_STATUS_NO_MEMORY;
  }
  memset(db, 0, sizeof *db);
  db->open_flags = open_flags;
  db->mode = mode;
  db->state = new_state();
  if (!db->state) {
    msg_set(buffer, length, "HYFS Cfg: Out of memory");
    XR_FREE(db);
    return CFG_STATUS_NO_MEMORY;
  }
  // A path cut to fit would name another file.
  if (strlen(path) > CFG_PATH_CHARS) {
    msg_set(buffer, length, "HYFS Cfg: Error(%d) opening '%s'", CFG_STATUS_TOO_LONG,
            winsim::backslashed(path).c_str());
    CfgDbClose(&db, 0, nullptr, 0);
    return CFG_STATUS_TOO_LONG;
  }
  snprintf(db->path, sizeof db->path, "%s", path);
  int rc = FileOpen(path, open_flags, &db->file);
  if (rc != 0) {
    msg_set(buffer, length, "HYFS Cfg: Error(%d) opening '%s'", rc,
            winsim::backslashed(path).c_str());
    CfgDbClose(&db, 0, nullptr, 0);
    return rc;
  }
  try {
    rc = read_lines(db, buffer, length);
  } catch (const std::bad_alloc&) {
    set_out_of_memory(buffer, length);
    rc = CFG_STATUS_NO_MEMORY;
  }
  if (rc != 0) {
    CfgDbClose(&db, 0, nullptr, 0);
    return rc;
  }
  *out = db;
  return 0;
}

int CfgDbClose(CfgDb** dbp, int write, char* buffer, int length) {
  if (!dbp || !*dbp) return 0;
  CfgDb* db = *dbp;
  *dbp = nullptr;
  int rc = write == 1 ? CfgDbWrite(db, buffer, length) : 0;
  free_lines(db);
  if (db->file) FileClose(&db->file);
  delete db->state;
  XR_FREE(db);
  return rc;
}

int CfgDbGetLine(CfgDb* db, int n, CfgLine** out) {
  if (out) *out = nullptr;
  if (!db || n < 0) return CFG_STATUS_NO_LINE;
  CfgLine* line = nullptr;
  if (db->state && cfgdb_index_lines(db)) {
    if (static_cast<size_t>(n) < db->state->lines.size()) line = db->state->lines[size_t(n)];
  } else {
    line = db->first;
    for (int i = 0; line && i < n; ++i) line = line->next;
  }
  if (!line) return CFG_STATUS_NO_LINE;
  if (out) *out = line;
  return 0;
}

int CfgDbFindLine(CfgDb* db, const char* name, char* const* values, const char* comment,
                  CfgLine** out, int* index) {
  if (out) *out = nullptr;
  if (index) *index = -1;
  if (!db) return CFG_STATUS_NO_LINE;
  int from = 0;
  CfgLine* line = db->first;
  CfgDbState* st = db->state;
  // With a name, the search starts at the first line of that name.
  if (name && st && cfgdb_index_lines(db) &&
      (st->names.valid || st->names.build(st->lines))) {
    from = st->names.find(name, st->lines);
    if (from == -1) return CFG_STATUS_NO_LINE;
    if (from == -2) from = 0;
    line = static_cast<size_t>(from) < st->lines.size() ? st->lines[size_t(from)] : nullptr;
  }
  for (int i = from; line; line = line->next, ++i) {
    if (CfgLineMatch(line, name, values, comment) == 0) {
      if (out) *out = line;
      if (index) *index = i;
      return 0;
    }
  }
  return CFG_STATUS_NO_LINE;
}

int CfgDbInsertLine(CfgDb* db, int n, const char* name, char* const* values, const char* comment,
                    char* buffer, int length) {
  msg_clear(buffer, length);
  if (!db) return CFG_STATUS_NO_VALUE;
  // A text the write would change (a leading '#' would make it a comment, a
  // line end another line) is not taken: the file would no longer say what
  // was inserted. A line in the fields mode has no name.
  const char* unwritable = nullptr;
  if (name && (db->mode == CFG_MODE_FIELDS || !CfgDbTokenReadsBack(name, db->mode)))
    unwritable = name;
  for (int i = 0; !unwritable && values && i < CFG_MAX_FIELDS && values[i]; ++i)
    if (!CfgDbTokenReadsBack(values[i], db->mode)) unwritable = values[i];
  if (!unwritable && !cfg_comment_writable(comment)) unwritable = comment;
  if (unwritable) {
    msg_set(buffer, length, "HYFS Cfg: '%s' cannot be written to the configuration file",
            unwritable);
    return CFG_STATUS_TOO_LONG;
  }
  // Texts follow one another in a buffer of CFG_TEXT_SIZE bytes, each with
  // its NUL; the last byte is kept for the buffer's own terminator.
  CfgScan scan;
  int room = CFG_TEXT_SIZE - 1;
  auto put = [&](const char* text, int* slot) {
    size_t len = strlen(text);
    if (static_cast<int>(len) >= room - static_cast<int>(scan.text.size())) return false;
    *slot = static_cast<int>(scan.text.size());
    scan.text.append(text, len + 1);
    return true;
  };
  const char* failure = nullptr;
  try {
    if (comment && (strlen(comment) >= CFG_LINE_BYTES || !put(comment, &scan.comment)))
      failure = "HYFS Cfg: Line is too long to insert into config file";
    else if (name && !put(name, &scan.name))
      failure = "HYFS Cfg: : Line is too long to insert into config file (2)";
    for (int i = 0; !failure && values && i < CFG_MAX_FIELDS && values[i]; ++i, ++scan.fields)
      if (!put(values[i], &scan.field[i]))
        failure = "HYFS Cfg: Line is too long to insert into config file(3)";
  } catch (const std::bad_alloc&) {
    return set_out_of_memory(buffer, length), CFG_STATUS_NO_MEMORY;
  }
  if (failure) {
    msg_set(buffer, length, "%s", failure);
    return CFG_STATUS_TOO_LONG;
  }
  scan.text.push_back('\0');
  CfgLine* line = cfg_line_from_scan(scan, db->mode);
  if (!line) {
    msg_set(buffer, length, "HYFS Cfg: Out of memory");
    return CFG_STATUS_NO_MEMORY;
  }
  // After the n-th line, so that the new one becomes line n; past the end or
  // -1 appends.
  CfgLine* after = nullptr;
  if (n != 0 && db->first) {
    if (n < 0 || CfgDbGetLine(db, n - 1, &after) != 0 || !after) {
      after = db->state ? db->state->last : nullptr;
      if (!after)
        for (after = db->first; after->next;) after = after->next;
    }
  }
  link_after(db, after, line);
  return 0;
}

int CfgDbDeleteLine(CfgDb* db, int n) {
  CfgLine* line = nullptr;
  int rc = CfgDbGetLine(db, n, &line);
  if (rc != 0) return rc;
  CfgLineFree(db, &line);
  return 0;
}

int CfgDbDuplicate(CfgDb** out, const CfgDb* db, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!out) return CFG_STATUS_NO_VALUE;
  *out = nullptr;
  if (!db) return CFG_STATUS_NO_VALUE;
  auto* copy = static_cast<CfgDb*>(XR_ALLOC(sizeof(CfgDb)));
  if (!copy) return set_out_of_memory(buffer, length), CFG_STATUS_NO_MEMORY;
  memset(copy, 0, sizeof *copy);
  memcpy(copy->path, db->path, sizeof copy->path);
  copy->open_flags = db->open_flags;
  copy->mode = db->mode;
  copy->state = new_state();
  if (!copy->state) {
    XR_FREE(copy);
    return set_out_of_memory(buffer, length), CFG_STATUS_NO_MEMORY;
  }
  // The copy shares the text its source read, where the lines' raw bytes
  // are; each line is copied as it stands.
  if (db->state) {
    copy->state->bytes = db->state->bytes;
    copy->state->file_is_bytes = db->state->file_is_bytes;
    copy->state->file_size = db->state->file_size;
    copy->state->file_hash = db->state->file_hash;
  }
  copy->state->lines_valid = true;
  for (const CfgLine* line = db->first; line; line = line->next) {
    CfgLine* dup = cfg_line_copy(line, &copy->state->arena);
    if (!dup) {
      CfgDbClose(&copy, 0, nullptr, 0);
      return set_out_of_memory(buffer, length), CFG_STATUS_NO_MEMORY;
    }
    // A line of a database not made here has raw bytes the copy does not
    // share.
    if (!db->state) dup->raw = nullptr;
    link_after(copy, copy->state->last, dup);
  }
  *out = copy;
  return 0;
}

int CfgDbCompare(const CfgDb* a, const CfgDb* b) {
  if (!a && !b) return 0;
  if (!a || !b) return 1;
  int c = strncmp(a->path, b->path, CFG_PATH_CHARS);
  if (c != 0) return c;
  if (a->mode != b->mode || a->open_flags != b->open_flags) return 1;
  // Line by line, every text whole: CfgLineMatch's comment prefix finds
  // lines, it does not tell two lists apart.
  auto same = [](const char* x, const char* y) { return x && y ? strcmp(x, y) == 0 : x == y; };
  const CfgLine* la = a->first;
  const CfgLine* lb = b->first;
  for (; la && lb; la = la->next, lb = lb->next)
    if (CfgLineMatch(la, lb->name, lb->field, nullptr) != 0 || !same(la->name, lb->name) ||
        !same(la->comment, lb->comment))
      return 1;
  return (la || lb) ? 1 : 0;
}

void CfgLineFree(CfgDb* db, CfgLine** linep) {
  if (!linep || !*linep) return;
  CfgLine* line = *linep;
  *linep = nullptr;
  unlink(db, line);
  cfg_line_release(line);
}
