// The line database: reading a file into lines, and the line operations.
#include "mountcfg/cfgdb.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/base/alloc.h"
#include "common/base/numtext.h"
#include "mountcfg/cfgdb_private.h"
#include "mountcfg/msgbuf.h"
#include "winsim/paths.h"

namespace {

enum class State { name_expected, field_expected, in_token, in_comment };

bool is_quote(unsigned char c) { return c == '"' || c == 0x93 || c == 0x94; }
bool is_line_end(unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; }

int count_fields(const CfgLine* line) {
  int n = 0;
  while (n < CFG_MAX_FIELDS && line->field[n]) ++n;
  return n;
}

// Splits raw[0..n) into line's text. *scanned receives the bytes taken,
// line ends included.
class LineScanner {
 public:
  LineScanner(CfgLine* line, int mode, char* msg, int len)
      : line_(line), mode_(mode), msg_(msg), len_(len) {
    state_ = mode == CFG_MODE_FIELDS ? State::field_expected : State::name_expected;
  }

  int scan(const unsigned char* raw, int n, int* scanned) {
    char* out = line_->text;
    int r = 0;
    while (r < n) {
      unsigned char c = raw[r];
      if (is_line_end(c)) {
        // The line ends here; a run of line ends belongs to it. A NUL byte
        // counts as a line end, so the reader always moves on.
        ++r;
        while (r < n && (raw[r] == '\r' || raw[r] == '\n')) ++r;
        break;
      }
      ++r;
      if (state_ == State::in_comment) {
        out[w_++] = static_cast<char>(c);
        continue;
      }
      if (in_quote_) {
        if (is_quote(c)) {
          close_quote(out);
        } else {
          if (int rc = token_byte(out, c)) return rc;
        }
        continue;
      }
      if (is_quote(c)) {
        in_quote_ = true;
        // The byte after the opening quote is taken by the rules outside it.
        if (r < n && !is_line_end(raw[r])) {
          unsigned char next = raw[r++];
          if (is_quote(next)) {
            close_quote(out);
          } else if (int rc = outside_byte(out, next)) {
            return rc;
          }
        }
        continue;
      }
      if (int rc = outside_byte(out, c)) return rc;
    }
    out[w_] = '\0';
    *scanned = r;
    return 0;
  }

 private:
  void close_quote(char* out) {
    out[w_++] = '\0';
    in_quote_ = false;
    if (state_ != State::in_comment) state_ = State::field_expected;
  }

  int outside_byte(char* out, unsigned char c) {
    if (c == '#') {
      // The comment runs to the end of the line; a token before it ends here
      // so it never takes the comment into its text.
      if (state_ == State::in_token) out[w_++] = '\0';
      in_quote_ = false;
      line_->comment = out + w_;
      out[w_++] = '#';
      state_ = State::in_comment;
      return 0;
    }
    if (mode_ == CFG_MODE_WORDS && (c == ' ' || c == '\t' || c == '\v' || c == '\f')) {
      out[w_++] = '\0';
      state_ = State::field_expected;
      return 0;
    }
    if (c == '=') {
      out[w_++] = '\0';
      state_ = State::field_expected;
      return 0;
    }
    return token_byte(out, c);
  }

  int token_byte(char* out, unsigned char c) {
    if (state_ == State::name_expected) {
      line_->name = out + w_;
    } else if (state_ == State::field_expected) {
      if (fields_ >= CFG_MAX_FIELDS) {
        out[w_] = '\0';
        msg_set(msg_, len_, "Line '%s' has too many fields.", line_->name ? line_->name : "");
        return CFG_STATUS_TOO_LONG;
      }
      line_->field[fields_++] = out + w_;
    }
    state_ = State::in_token;
    out[w_++] = static_cast<char>(c);
    return 0;
  }

  CfgLine* line_;
  int mode_;
  char* msg_;
  int len_;
  State state_;
  bool in_quote_ = false;
  int fields_ = 0;
  int w_ = 0;
};

void append_line(CfgDb* db, CfgLine* line) {
  line->next = nullptr;
  line->prev = nullptr;
  if (!db->first) {
    db->first = line;
    return;
  }
  CfgLine* last = db->first;
  while (last->next) last = last->next;
  last->next = line;
  line->prev = last;
}

// Reads the whole file from its start into *text. Offsets are 32 bits: a
// file beyond that is no configuration file.
int read_text(FileHandle* file, std::string* text, char* msg, int len) {
  text->clear();
  int rc = FileSeek(file, 0);
  if (rc != 0) {
    msg_set(msg, len, "HYFS Cfg: Internal Error: seek failed (%d)", rc);
    return rc;
  }
  char piece[65536];
  for (;;) {
    int n = sizeof piece;
    rc = FileRead(file, piece, &n);
    if (rc != 0) {
      msg_set(msg, len, "HYFS Cfg: Internal error reading cfg file (%d)", rc);
      return rc;
    }
    if (n == 0) return 0;
    if (text->size() + static_cast<size_t>(n) > UINT32_MAX) {
      msg_set(msg, len, "HYFS Cfg: Internal error reading cfg file (%d)", CFG_STATUS_TOO_LONG);
      return CFG_STATUS_TOO_LONG;
    }
    try {
      text->append(piece, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      msg_set(msg, len, "HYFS Cfg: Out of memory");
      return CFG_STATUS_NO_MEMORY;
    }
  }
}

int read_lines(CfgDb* db, char* msg, int len) {
  std::string text;
  int rc = read_text(db->file, &text, msg, len);
  if (rc != 0) return rc;
  const auto* raw = reinterpret_cast<const unsigned char*>(text.data());
  size_t offset = 0;
  while (offset < text.size()) {
    CfgLine* line = CfgLineNew();
    if (!line) {
      msg_set(msg, len, "HYFS Cfg: Out of memory");
      return CFG_STATUS_NO_MEMORY;
    }
    int n = static_cast<int>(std::min(text.size() - offset, size_t{CFG_LINE_BYTES}));
    int scanned = 0;
    LineScanner scanner(line, db->mode, msg, len);
    rc = scanner.scan(raw + offset, n, &scanned);
    if (rc != 0) {
      CfgLineFree(nullptr, &line);
      return rc;
    }
    CfgLineParseNumbers(line);
    append_line(db, line);
    offset += static_cast<size_t>(scanned);
  }
  if (db->state) db->state->base = std::move(text);
  return 0;
}

void free_lines(CfgDb* db) {
  while (db->first) {
    CfgLine* line = db->first;
    CfgLineFree(db, &line);
  }
}

}  // namespace

int cfgdb_check_file(FileHandle* file, int mode, char* buffer, int length) {
  msg_clear(buffer, length);
  CfgDb check;
  memset(&check, 0, sizeof check);
  check.mode = mode;
  check.file = file;
  int rc = read_lines(&check, buffer, length);
  free_lines(&check);
  return rc;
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
  db->state = new (std::nothrow) CfgDbState;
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
  rc = read_lines(db, buffer, length);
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
  CfgLine* line = db->first;
  for (int i = 0; line && i < n; ++i) line = line->next;
  if (!line) return CFG_STATUS_NO_LINE;
  if (out) *out = line;
  return 0;
}

int CfgDbFindLine(CfgDb* db, const char* name, char* const* values, const char* comment,
                  CfgLine** out, int* index) {
  if (out) *out = nullptr;
  if (index) *index = -1;
  if (!db) return CFG_STATUS_NO_LINE;
  int i = 0;
  for (CfgLine* line = db->first; line; line = line->next, ++i) {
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
  // A text the write would change (a leading '#' would make it a comment)
  // is not taken: the file would no longer say what was inserted.
  const char* unwritable = name && !CfgDbTokenReadsBack(name, db->mode) ? name : nullptr;
  for (int i = 0; !unwritable && values && i < CFG_MAX_FIELDS && values[i]; ++i)
    if (!CfgDbTokenReadsBack(values[i], db->mode)) unwritable = values[i];
  if (unwritable) {
    msg_set(buffer, length, "HYFS Cfg: '%s' cannot be written to the configuration file",
            unwritable);
    return CFG_STATUS_TOO_LONG;
  }
  CfgLine* line = CfgLineNew();
  if (!line) {
    msg_set(buffer, length, "HYFS Cfg: Out of memory");
    return CFG_STATUS_NO_MEMORY;
  }
  // Texts follow one another in the line's buffer, each with its NUL; the
  // last byte is kept for the buffer's own terminator.
  int used = 0;
  int room = line->text_size - 1;
  auto put = [&](const char* text, char** slot) {
    size_t len = strlen(text);
    if (static_cast<int>(len) >= room - used) return false;
    memcpy(line->text + used, text, len + 1);
    *slot = line->text + used;
    used += static_cast<int>(len) + 1;
    return true;
  };
  const char* failure = nullptr;
  if (comment && (strlen(comment) >= CFG_LINE_BYTES || !put(comment, &line->comment)))
    failure = "HYFS Cfg: Line is too long to insert into config file";
  else if (name && !put(name, &line->name))
    failure = "HYFS Cfg: : Line is too long to insert into config file (2)";
  for (int i = 0; !failure && values && i < CFG_MAX_FIELDS && values[i]; ++i)
    if (!put(values[i], &line->field[i]))
      failure = "HYFS Cfg: Line is too long to insert into config file(3)";
  if (failure) {
    msg_set(buffer, length, "%s", failure);
    CfgLineFree(nullptr, &line);
    return CFG_STATUS_TOO_LONG;
  }
  CfgLineParseNumbers(line);

  if (n == 0 || !db->first) {
    line->next = db->first;
    if (db->first) db->first->prev = line;
    db->first = line;
    return 0;
  }
  // After the n-th line, so that the new one becomes line n; past the end or
  // -1 appends.
  CfgLine* after = db->first;
  for (int i = 1; (n < 0 || i < n) && after->next; ++i) after = after->next;
  line->prev = after;
  line->next = after->next;
  if (after->next) after->next->prev = line;
  after->next = line;
  return 0;
}

int CfgDbDeleteLine(CfgDb* db, int n) {
  CfgLine* line = nullptr;
  int rc = CfgDbGetLine(db, n, &line);
  if (rc != 0) return rc;
  CfgLineFree(db, &line);
  return 0;
}

// A copy of a line, unlinked: its text buffer byte for byte, the name, field
// and comment pointers moved to the same places in the copy, the numbers
// as they are. None when memory runs out.
static CfgLine* line_copy(const CfgLine* source) {
  auto* line = static_cast<CfgLine*>(XR_ALLOC(sizeof(CfgLine)));
  if (!line) return nullptr;
  memset(line, 0, sizeof *line);
  line->text = static_cast<char*>(XR_ALLOC(size_t(source->text_size)));
  if (!line->text) {
    XR_FREE(line);
    return nullptr;
  }
  memcpy(line->text, source->text, size_t(source->text_size));
  line->text_size = source->text_size;
  auto moved = [&](const char* p) { return p ? line->text + (p - source->text) : nullptr; };
  line->name = moved(source->name);
  for (int i = 0; i < CFG_MAX_FIELDS; ++i) line->field[i] = moved(source->field[i]);
  line->comment = moved(source->comment);
  memcpy(line->is_number, source->is_number, sizeof line->is_number);
  memcpy(line->number, source->number, sizeof line->number);
  return line;
}

int CfgDbDuplicate(CfgDb** out, const CfgDb* db, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!out) return CFG_STATUS_NO_VALUE;
  *out = nullptr;
  if (!db) return CFG_STATUS_NO_VALUE;
  auto* copy = static_cast<CfgDb*>(XR_ALLOC(sizeof(CfgDb)));
  if (!copy) {
    msg_set(buffer, length, "HYFS Cfg: Out of memory");
    return CFG_STATUS_NO_MEMORY;
  }
  memset(copy, 0, sizeof *copy);
  memcpy(copy->path, db->path, sizeof copy->path);
  copy->open_flags = db->open_flags;
  copy->mode = db->mode;
  copy->state = new (std::nothrow) CfgDbState;
  bool copied = copy->state != nullptr;
  if (copied && db->state) {
    try {
      copy->state->base = db->state->base;
    } catch (const std::bad_alloc&) {
      copied = false;
    }
  }
  if (!copied) {
    CfgDbClose(&copy, 0, nullptr, 0);
    msg_set(buffer, length, "HYFS Cfg: Out of memory");
    return CFG_STATUS_NO_MEMORY;
  }
  // Each line is copied as it stands, text buffer and all: a line read from
  // a file (or grown by CfgLineInsertField) may use more of its buffer than
  // CfgDbInsertLine lets a caller's texts take, and must copy all the same.
  CfgLine* last = nullptr;
  for (const CfgLine* line = db->first; line; line = line->next) {
    CfgLine* dup = line_copy(line);
    if (!dup) {
      CfgDbClose(&copy, 0, nullptr, 0);
      msg_set(buffer, length, "HYFS Cfg: Out of memory");
      return CFG_STATUS_NO_MEMORY;
    }
    dup->prev = last;
    if (last)
      last->next = dup;
    else
      copy->first = dup;
    last = dup;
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
  const CfgLine* la = a->first;
  const CfgLine* lb = b->first;
  for (; la && lb; la = la->next, lb = lb->next)
    if (CfgLineMatch(la, lb->name, lb->field, lb->comment) != 0) return 1;
  return (la || lb) ? 1 : 0;
}

// ---- Lines ----

CfgLine* CfgLineNew() {
  auto* line = static_cast<CfgLine*>(XR_ALLOC(sizeof(CfgLine)));
  if (!line) return nullptr;
  memset(line, 0, sizeof *line);
  line->text = static_cast<char*>(XR_ALLOC(CFG_TEXT_SIZE));
  if (!line->text) {
    XR_FREE(line);
    return nullptr;
  }
  memset(line->text, 0, CFG_TEXT_SIZE);
  line->text_size = CFG_TEXT_SIZE;
  return line;
}

void CfgLineFree(CfgDb* db, CfgLine** linep) {
  if (!linep || !*linep) return;
  CfgLine* line = *linep;
  *linep = nullptr;
  if (db && db->first == line) db->first = line->next;
  if (line->prev) line->prev->next = line->next;
  if (line->next) line->next->prev = line->prev;
  XR_FREE(line->text);
  XR_FREE(line);
}

int CfgLineMatch(const CfgLine* line, const char* name, char* const* values, const char* comment) {
  if (!line) return 1;
  if (name && (!line->name || strcmp(line->name, name) != 0)) return 1;
  if (values) {
    // The given values end at their first null; every later position must be
    // empty on the line too.
    bool ended = false;
    for (int i = 0; i < CFG_MAX_FIELDS; ++i) {
      const char* v = ended ? nullptr : values[i];
      if (!v) ended = true;
      const char* f = line->field[i];
      if (!v != !f) return 1;
      if (v && strcmp(v, f) != 0) return 1;
    }
  }
  if (comment && (!line->comment || strncmp(line->comment, comment, 4) != 0)) return 1;
  return 0;
}

int CfgLineInsertField(CfgLine* line, int position, const char* value) {
  if (!line || !value) return CFG_STATUS_NO_VALUE;
  int count = count_fields(line);
  if (count >= CFG_MAX_FIELDS) return CFG_STATUS_TOO_LONG;
  if (position < 0 || position > count) position = count;
  const char* texts[CFG_MAX_FIELDS + 2];
  size_t size = 1;
  int nt = 0;
  auto add = [&](const char* t) {
    texts[nt++] = t;
    size += t ? strlen(t) + 1 : 0;
  };
  add(line->name);
  for (int i = 0; i < count + 1; ++i)
    add(i < position ? line->field[i] : i == position ? value : line->field[i - 1]);
  add(line->comment);
  if (size < static_cast<size_t>(CFG_TEXT_SIZE)) size = CFG_TEXT_SIZE;
  auto* text = static_cast<char*>(XR_ALLOC(size));
  if (!text) return CFG_STATUS_NO_MEMORY;
  memset(text, 0, size);
  size_t used = 0;
  char* placed[CFG_MAX_FIELDS + 2] = {};
  for (int i = 0; i < nt; ++i) {
    if (!texts[i]) continue;
    size_t len = strlen(texts[i]);
    memcpy(text + used, texts[i], len + 1);
    placed[i] = text + used;
    used += len + 1;
  }
  line->name = placed[0];
  for (int i = 0; i < count + 1; ++i) line->field[i] = placed[1 + i];
  line->comment = placed[nt - 1];
  XR_FREE(line->text);
  line->text = text;
  line->text_size = static_cast<int>(size);
  CfgLineParseNumbers(line);
  return 0;
}

int CfgLineDeleteField(CfgLine* line, int index) {
  if (!line) return CFG_STATUS_NO_VALUE;
  if (index < 0 || index >= CFG_MAX_FIELDS) return CFG_STATUS_TOO_LONG;
  for (int i = index; i < CFG_MAX_FIELDS - 1; ++i) line->field[i] = line->field[i + 1];
  line->field[CFG_MAX_FIELDS - 1] = nullptr;
  CfgLineParseNumbers(line);
  return 0;
}

namespace {
// The size parser takes text without any digit ("." or "-") as 0; a field
// needs a digit to be a number.
bool has_digit(const char* text) {
  for (; *text; ++text)
    if (*text >= '0' && *text <= '9') return true;
  return false;
}
}  // namespace

void CfgLineParseNumbers(CfgLine* line) {
  if (!line) return;
  for (int i = 0; i < CFG_MAX_FIELDS; ++i) {
    int64_t v = 0;
    line->is_number[i] =
        line->field[i] && has_digit(line->field[i]) && parse_size(line->field[i], &v) ? 1 : 0;
    line->number[i] = line->is_number[i] ? v : 0;
  }
}

int CfgParseBool(const char* text) {
  if (!text) return 0;
  if (strcasecmp(text, "yes") == 0 || strcmp(text, "1") == 0) return 1;
  if (strcasecmp(text, "no") == 0 || strcmp(text, "0") == 0) return 2;
  return 0;
}
