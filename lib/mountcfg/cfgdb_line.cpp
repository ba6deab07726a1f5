// The line database's lines: their memory, fields, numbers and matching.
//
// A line is one allocation: the record, then its field, number and
// is-number entries (as many as its fields and one more, the closing null's),
// then its text. A field added later may move the entries and the text to
// allocations of their own (parts records which), so that a line read from
// a file costs what its bytes need and not the room of 64 fields.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/numtext.h"
#include "mountcfg/cfgdb.h"
#include "mountcfg/cfgdb_private.h"

namespace {

enum : int { PART_TEXT = 1, PART_ARRAYS = 2, PART_ARENA = 4 };

constexpr size_t CFG_ARENA_PIECE = size_t{256} << 10;
// The first new piece of an arena; each next one is twice the last.
constexpr size_t CFG_ARENA_FIRST = size_t{4} << 10;
// Under the address sanitizer nothing is kept, so that a line used after its
// database closed is caught.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CFG_ARENA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CFG_ARENA_SANITIZED)
constexpr size_t CFG_ARENA_KEPT = 0;
#else
constexpr size_t CFG_ARENA_KEPT = 128;  // 32 MiB
#endif

// The pieces of closed databases' arenas. Never destroyed: databases may
// close while the process ends.
std::mutex& kept_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<char*>& kept() {
  static auto* v = new std::vector<char*>;
  return *v;
}

constexpr size_t kEntryBytes = sizeof(char*) + sizeof(int64_t) + sizeof(int);

// Points the line's entries at room entries from block, zeroed.
void place_arrays(CfgLine* line, char* block, int room) {
  memset(block, 0, static_cast<size_t>(room) * kEntryBytes);
  line->field = reinterpret_cast<char**>(block);
  line->number = reinterpret_cast<int64_t*>(block + room * sizeof(char*));
  line->is_number = reinterpret_cast<int*>(block + room * (sizeof(char*) + sizeof(int64_t)));
  line->field_room = room;
}

// A line with room entries and a text buffer of text_size bytes (not
// cleared), of mode, from arena when given; none when memory runs out.
CfgLine* make_line(int room, int text_size, int mode, CfgArena* arena = nullptr) {
  size_t arrays = static_cast<size_t>(room) * kEntryBytes;
  size_t bytes = sizeof(CfgLine) + arrays + size_t(text_size);
  auto* block = static_cast<char*>(arena ? arena->take(bytes) : XR_ALLOC(bytes));
  if (!block) return nullptr;
  auto* line = reinterpret_cast<CfgLine*>(block);
  memset(line, 0, sizeof *line);
  if (arena) line->parts = PART_ARENA;
  place_arrays(line, block + sizeof(CfgLine), room);
  line->text = block + sizeof(CfgLine) + arrays;
  line->text_size = text_size;
  line->mode = mode;
  return line;
}

// The size parser takes text without any digit ("." or "-") as 0; a field
// needs a digit to be a number.
bool has_digit(const char* text) {
  for (; *text; ++text)
    if (*text >= '0' && *text <= '9') return true;
  return false;
}

}  // namespace

int cfg_field_count(const CfgLine* line) {
  int n = 0;
  while (n < CFG_MAX_FIELDS && line->field[n]) ++n;
  return n;
}

CfgArena::~CfgArena() {
  for (char* p : large_) XR_FREE(p);
  std::lock_guard<std::mutex> lock(kept_mutex());
  std::vector<char*>& pool = kept();
  for (char* p : pieces_) {
    if (pool.size() < CFG_ARENA_KEPT && pool.capacity() >= CFG_ARENA_KEPT)
      pool.push_back(p);
    else
      XR_FREE(p);
  }
}

void* CfgArena::take(size_t bytes) {
  bytes = (bytes + 7) & ~size_t{7};
  try {
    if (bytes > CFG_ARENA_PIECE / 4) {
      large_.reserve(large_.size() + 1);  // so that keeping the block cannot fail
      auto* block = static_cast<char*>(XR_ALLOC(bytes));
      if (block) large_.push_back(block);
      return block;
    }
    if (bytes > left_) {
      pieces_.reserve(pieces_.size() + 1);
      large_.reserve(large_.size() + 1);
      char* piece = nullptr;
      {
        std::lock_guard<std::mutex> lock(kept_mutex());
        std::vector<char*>& pool = kept();
        if (pool.capacity() < CFG_ARENA_KEPT) pool.reserve(CFG_ARENA_KEPT);
        if (!pool.empty()) {
          piece = pool.back();
          pool.pop_back();
        }
      }
      size_t size = CFG_ARENA_PIECE;
      if (!piece) {
        size = std::min(CFG_ARENA_PIECE, std::max({next_, bytes, CFG_ARENA_FIRST}));
        next_ = std::min(CFG_ARENA_PIECE, 2 * size);
        piece = static_cast<char*>(XR_ALLOC(size));
        if (!piece) return nullptr;
      }
      // Only full pieces are kept when the database closes.
      (size == CFG_ARENA_PIECE ? pieces_ : large_).push_back(piece);
      at_ = piece;
      left_ = size;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  void* p = at_;
  at_ += bytes;
  left_ -= bytes;
  return p;
}

CfgLine* cfg_line_from_scan(const CfgScan& scan, int mode, CfgArena* arena) {
  CfgLine* line = make_line(scan.fields + 1, static_cast<int>(scan.text.size()), mode, arena);
  if (!line) return nullptr;
  memcpy(line->text, scan.text.data(), scan.text.size());
  if (scan.name >= 0) line->name = line->text + scan.name;
  if (scan.comment >= 0) line->comment = line->text + scan.comment;
  for (int i = 0; i < scan.fields; ++i) line->field[i] = line->text + scan.field[i];
  CfgLineParseNumbers(line);
  return line;
}

CfgLine* cfg_line_copy(const CfgLine* source, CfgArena* arena) {
  int fields = cfg_field_count(source);
  CfgLine* line = make_line(fields + 1, source->text_size, source->mode, arena);
  if (!line) return nullptr;
  // The text buffer is copied whole: a line read from a file (or grown by
  // CfgLineInsertField) may use more of it than its texts' lengths say.
  memcpy(line->text, source->text, size_t(source->text_size));
  auto moved = [&](const char* p) { return p ? line->text + (p - source->text) : nullptr; };
  line->name = moved(source->name);
  line->comment = moved(source->comment);
  for (int i = 0; i < fields; ++i) {
    line->field[i] = moved(source->field[i]);
    line->number[i] = source->number[i];
    line->is_number[i] = source->is_number[i];
  }
  line->raw = source->raw;
  line->raw_size = source->raw_size;
  line->raw_end = source->raw_end;
  return line;
}

void cfg_line_release(CfgLine* line) {
  if (line->parts & PART_TEXT) XR_FREE(line->text);
  if (line->parts & PART_ARRAYS) XR_FREE(line->field);
  if (!(line->parts & PART_ARENA)) XR_FREE(line);
}

CfgLine* CfgLineNew() {
  CfgLine* line = make_line(CFG_MAX_FIELDS + 1, CFG_TEXT_SIZE, 0);
  if (line) memset(line->text, 0, CFG_TEXT_SIZE);
  return line;
}

int CfgLineMatch(const CfgLine* line, const char* name, char* const* values, const char* comment) {
  if (!line) return 1;
  if (name && (!line->name || strcmp(line->name, name) != 0)) return 1;
  if (values) {
    // The given values end at their first null; the line has as many fields.
    int given = 0;
    while (given < CFG_MAX_FIELDS && values[given]) ++given;
    if (given != cfg_field_count(line)) return 1;
    for (int i = 0; i < given; ++i)
      if (strcmp(values[i], line->field[i]) != 0) return 1;
  }
  if (comment && (!line->comment || strncmp(line->comment, comment, 4) != 0)) return 1;
  return 0;
}

int CfgLineInsertField(CfgLine* line, int position, const char* value) {
  if (!line || !value) return CFG_STATUS_NO_VALUE;
  int count = cfg_field_count(line);
  if (count >= CFG_MAX_FIELDS) return CFG_STATUS_TOO_LONG;
  if (!CfgDbTokenReadsBack(value, line->mode)) return CFG_STATUS_TOO_LONG;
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
  auto* text = static_cast<char*>(XR_ALLOC(size));
  if (!text) return CFG_STATUS_NO_MEMORY;
  char* arrays = nullptr;
  int room = line->field_room;
  if (room < count + 2) {
    room = count + 2 > CFG_MAX_FIELDS / 2 ? CFG_MAX_FIELDS + 1 : 2 * (count + 2);
    arrays = static_cast<char*>(XR_ALLOC(static_cast<size_t>(room) * kEntryBytes));
    if (!arrays) {
      XR_FREE(text);
      return CFG_STATUS_NO_MEMORY;
    }
  }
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
  if (arrays) {
    if (line->parts & PART_ARRAYS) XR_FREE(line->field);
    place_arrays(line, arrays, room);
    line->parts |= PART_ARRAYS;
  }
  line->name = placed[0];
  for (int i = 0; i < count + 1; ++i) line->field[i] = placed[1 + i];
  line->field[count + 1] = nullptr;
  line->comment = placed[nt - 1];
  if (line->parts & PART_TEXT) XR_FREE(line->text);
  line->text = text;
  line->text_size = static_cast<int>(size);
  line->parts |= PART_TEXT;
  CfgLineParseNumbers(line);
  return 0;
}

int CfgLineDeleteField(CfgLine* line, int index) {
  if (!line) return CFG_STATUS_NO_VALUE;
  if (index < 0 || index >= CFG_MAX_FIELDS) return CFG_STATUS_TOO_LONG;
  int count = cfg_field_count(line);
  if (index >= count) return 0;
  for (int i = index; i < count; ++i) line->field[i] = line->field[i + 1];
  CfgLineParseNumbers(line);
  return 0;
}

void CfgLineParseNumbers(CfgLine* line) {
  if (!line) return;
  int count = cfg_field_count(line);
  for (int i = 0; i < count; ++i) {
    int64_t v = 0;
    line->is_number[i] = has_digit(line->field[i]) && parse_size(line->field[i], &v) ? 1 : 0;
    line->number[i] = line->is_number[i] ? v : 0;
  }
  if (count < line->field_room) {
    line->is_number[count] = 0;
    line->number[count] = 0;
  }
}

int CfgParseBool(const char* text) {
  if (!text) return 0;
  if (strcasecmp(text, "yes") == 0 || strcmp(text, "1") == 0) return 1;
  if (strcasecmp(text, "no") == 0 || strcmp(text, "0") == 0) return 2;
  return 0;
}
