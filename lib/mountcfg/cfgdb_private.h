// Private to the line database: what a database keeps beside its lines, the
// scanner that splits one line's bytes, the one rule for what a token may
// hold, and the making of lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mountcfg/cfgdb.h"

// ---- Splitting a line (cfgdb_scan.cpp) ----

// One line's bytes split as a database of one mode reads them: the texts
// one after another in text, each with its NUL, found by their offsets.
struct CfgScan {
  std::string text;
  int name = -1;                 // offset in text, or -1
  int comment = -1;
  int fields = 0;
  int field[CFG_MAX_FIELDS] = {};
  bool too_many = false;         // a 65th field began (the rest is not split)
};

// Where the line that starts at data[0] ends: *content is the bytes before
// its line end, and the return the bytes taken with the line end (a CR, LF
// or NUL and the run of CR and LF after it). At least 1 for size >= 1.
size_t cfg_line_extent(const unsigned char* data, size_t size, size_t* content);
// Splits content bytes (no line end among them) as mode reads them.
void cfg_scan(const unsigned char* bytes, size_t size, int mode, CfgScan* out);
// Whether the line's name, fields and comment are those of scan.
bool cfg_line_is(const CfgLine* line, const CfgScan& scan);

// Whether the reader of this mode ends a token at c or starts a comment.
bool cfg_splits_token(unsigned char c, int mode);
// Whether a comment can be written: it holds no line end.
bool cfg_comment_writable(const char* comment);
// Appends token as the writer puts it: in double quotes when it holds a
// byte that would split it (CfgDbTokenReadsBack must accept it).
void cfg_append_token(std::string* out, const char* token, int mode);

// ---- Lines (cfgdb_line.cpp) ----

// Memory for the lines a database reads or copies: taken from pieces of
// CFG_ARENA_PIECE bytes and given back all at once when the database closes
// (a line freed before then leaves its bytes in the arena until it goes).
// Pieces a closed database gives back are kept, up to CFG_ARENA_KEPT of
// them in the process, for the next database: a program that reads its
// lists again and again (the FSM list editor's redisplays) does not ask the
// system for fresh memory, and pay for its first touch, each time. With no
// kept piece at hand, an arena starts small and doubles each new piece up to
// that size, so a database of a few lines costs what they need. The kept
// pieces are shared under a lock; an arena is used by one thread at a time.
class CfgArena {
 public:
  CfgArena() = default;
  ~CfgArena();
  CfgArena(const CfgArena&) = delete;
  CfgArena& operator=(const CfgArena&) = delete;
  // bytes, 8-aligned; none when memory runs out.
  void* take(size_t bytes);

 private:
  std::vector<char*> pieces_;  // of CFG_ARENA_PIECE bytes
  std::vector<char*> large_;   // blocks of their own: large lines, smaller pieces
  char* at_ = nullptr;
  size_t left_ = 0;
  size_t next_ = 0;            // bytes of the next new piece below full size
};

// A line of mode holding the scan's texts, with its numbers worked out, its
// memory from arena (none: an allocation of its own); none when memory runs
// out.
CfgLine* cfg_line_from_scan(const CfgScan& scan, int mode, CfgArena* arena = nullptr);
// A copy of a line, unlinked, raw included, its memory from arena; none
// when memory runs out.
CfgLine* cfg_line_copy(const CfgLine* source, CfgArena* arena);
// Frees an unlinked line.
void cfg_line_release(CfgLine* line);
// The line's fields in use.
int cfg_field_count(const CfgLine* line);

// ---- Databases ----

// Finds lines by name: for each name, the first line that has it. Keys are
// hashes of the names, so a line's texts may move (CfgLineInsertField) and
// the index still holds; a hash that two names share sends its lookups to
// a search of the list.
class CfgNameIndex {
 public:
  void clear();
  // Builds the index of lines[0..].
  bool build(const std::vector<CfgLine*>& lines);
  // Adds line index at the end (after every line the index has).
  bool add(const CfgLine* line, int index);
  // The index of the first line of that name as the index has it; -1 when
  // none has its hash, -2 when the hash's line has another name.
  int find(const char* name, const std::vector<CfgLine*>& lines) const;
  bool valid = false;

 private:
  struct Slot {
    uint32_t hash;
    int index;  // -1: empty
  };
  bool grow(size_t lines);
  void put(uint32_t hash, int index);
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// A 64-bit hash of a text given in pieces (FNV-1a).
class CfgTextSum {
 public:
  void add(const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
      hash_ = (hash_ ^ static_cast<unsigned char>(bytes[i])) * kPrime;
    size_ += size;
  }
  uint64_t hash() const { return hash_; }
  uint64_t size() const { return size_; }

 private:
  static constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t hash_ = 0xcbf29ce484222325ULL;
  uint64_t size_ = 0;
};

struct CfgDbState {
  // The file's text as the database read it (a copy shares its source's):
  // where the lines' raw bytes are.
  std::shared_ptr<const std::string> bytes;
  // What the file held when the database read it or last wrote it, for
  // CfgDbWriteIfUnchanged: bytes itself until the first write, then the
  // size and hash of the text written.
  bool file_is_bytes = false;
  uint64_t file_size = 0;
  uint64_t file_hash = 0;
  // Line n is lines[n] while lines_valid; a change in the middle of the list
  // drops it and the next lookup builds it again.
  std::vector<CfgLine*> lines;
  bool lines_valid = false;
  CfgLine* last = nullptr;  // always kept
  CfgNameIndex names;
  CfgArena arena;  // the lines read or copied
};

// Makes db->state->lines valid; false when memory runs out.
bool cfgdb_index_lines(CfgDb* db);
