// Scanner of the configuration language. Private to the configuration
// library (parser and tests).
//
// A byte loop over a 16 KiB input window with six states (keywords.h). The
// longest run of path characters decides a token's class, as a longest-match
// scanner would: a run holding "/", ":" or a backslash is a path; otherwise,
// whole-run matches in this order: number (plain, hexadecimal or with a K/M/G/T
// suffix, read exactly by config_read_number), keyword of the current state,
// word. One scanner serves one
// parse; it holds no process-wide state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cfglib/keywords.h"
#include "cfglib/numbers.h"

struct config_context;

enum cfg_token_kind : int {
  CFG_TOK_END = 0,        // end of the text (or a read failure)
  CFG_TOK_START,          // first token after a reset
  CFG_TOK_LBRACK,         // "["
  CFG_TOK_RBRACK,         // "]"
  CFG_TOK_NUMBER,         // number, hexadecimal number or number with suffix
  CFG_TOK_WORD,           // word or quoted text
  CFG_TOK_PATH,
  CFG_TOK_MEDIA_TEXT,     // a line's text in a [MediaType] section
  CFG_TOK_KEYWORD,
  CFG_TOK_TOO_LONG,       // a word, path or quoted text over CONFIG_TOKEN_MAX
};

struct cfg_token {
  int kind = CFG_TOK_END;
  int keyword = 0;        // CFG_TOK_KEYWORD: the keyword id
  std::string text;       // words, paths, quoted text (without quotes), numbers
  config_number number;   // numbers: magnitude, sign, scale, overflow, as written
  bool quoted = false;
};

// Where the scanner reads from.
class cfg_input {
 public:
  virtual ~cfg_input() = default;
  // Up to size bytes into buffer: the count, 0 at the end, -1 on failure
  // (*error set to the system's error number).
  virtual long read(char* buffer, size_t size, int* error) = 0;
};

// A text in memory, read from its start to its end.
class cfg_memory_input : public cfg_input {
 public:
  cfg_memory_input(const char* text, size_t length) : text_(text), left_(length) {}
  long read(char* buffer, size_t size, int* error) override;

 private:
  const char* text_;
  size_t left_;
};

class cfg_scanner {
 public:
  // ctx gives the path for bad-character lines and receives read failures.
  cfg_scanner(cfg_input* input, config_context* ctx);

  // Puts the scanner back to its start: Globals state, section kind 0, line 1
  // and the start token pending.
  void reset();
  cfg_token next();

  int line() const { return line_; }
  int state() const { return state_; }
  int section_kind() const { return section_kind_; }
  bool read_failed() const { return read_failed_; }

 private:
  static constexpr size_t kWindow = 16384;

  int peek(size_t ahead);   // byte at pos_ + ahead, or -1 at the end
  void advance(size_t n = 1) { pos_ += n; }
  bool fill();
  void bad_char(int c);
  void skip_comment();
  bool scan_quoted(cfg_token* tok);
  void scan_run(cfg_token* tok);
  void scan_plus(cfg_token* tok);
  void scan_media_text(cfg_token* tok);
  void classify(cfg_token* tok);

  cfg_input* input_;
  config_context* ctx_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool hold_ = false;       // keep consumed bytes: a quoted text may be rescanned
  bool read_failed_ = false;
  size_t base_ = 0;          // offset in the text of buf_[0]
  // Offset where the last quoted text that never closed met the end or a NUL
  // (SIZE_MAX: none). Every quote before that offset lies inside that scan as
  // an escaped character and meets the same point, so it is not scanned
  // again: rescanning each would make such a text quadratic.
  size_t quote_fails_at_ = SIZE_MAX;
  int line_ = 1;
  int state_ = CFG_STATE_GLOBALS;
  int section_kind_ = 0;
  bool start_pending_ = true;
};
