// The line database's reading of one line, and the one rule for what a token
// may hold so that the writer puts it back as itself.
//
// A line's bytes are taken in one of four states: name expected (modes 2 and
// 3 start here), field expected (mode 1 starts here), in a token, in the
// comment. '#' starts the comment, which runs to the line's end; '=' (and in
// mode 3 blanks, tabs, vertical tabs and form feeds) ends a token. A double
// quote, or a curly one (0x93, 0x94), opens a quoted stretch in which those
// bytes are ordinary; the byte right after the opening quote is still taken
// by the rules outside it, and no quote nests or escapes another.
#include <cstring>

#include "mountcfg/cfgdb.h"
#include "mountcfg/cfgdb_private.h"

namespace {

enum class State { name_expected, field_expected, in_token, in_comment };

bool is_quote(unsigned char c) { return c == '"' || c == 0x93 || c == 0x94; }
bool is_line_end(unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

class Scanner {
 public:
  Scanner(int mode, CfgScan* out) : mode_(mode), out_(out) {
    state_ = mode == CFG_MODE_FIELDS ? State::field_expected : State::name_expected;
  }

  void scan(const unsigned char* bytes, size_t size) {
    // A byte gives at most one, the comment's start one more, and the end a
    // NUL.
    out_->text.resize(size + 2);
    out_text_ = out_->text.data();
    for (size_t r = 0; r < size && !out_->too_many;) {
      unsigned char c = bytes[r++];
      if (state_ == State::in_comment) {
        put(c);
      } else if (in_quote_) {
        if (is_quote(c))
          close_quote();
        else
          token_byte(c);
      } else if (is_quote(c)) {
        in_quote_ = true;
        if (r < size) {
          unsigned char next = bytes[r++];
          if (is_quote(next))
            close_quote();
          else
            outside_byte(next);
        }
      } else {
        outside_byte(c);
      }
    }
    put('\0');
    out_->text.resize(w_);
  }

 private:
  int at() const { return static_cast<int>(w_); }
  void put(unsigned char c) { out_text_[w_++] = static_cast<char>(c); }

  void close_quote() {
    put('\0');
    in_quote_ = false;
    if (state_ != State::in_comment) state_ = State::field_expected;
  }

  void outside_byte(unsigned char c) {
    if (c == '#') {
      // A token before the comment ends here, so it never takes the comment
      // into its text.
      if (state_ == State::in_token) put('\0');
      in_quote_ = false;
      out_->comment = at();
      put('#');
      state_ = State::in_comment;
    } else if (c == '=' || (mode_ == CFG_MODE_WORDS && is_blank(c))) {
      put('\0');
      state_ = State::field_expected;
    } else {
      token_byte(c);
    }
  }

  void token_byte(unsigned char c) {
    if (state_ == State::name_expected) {
      out_->name = at();
    } else if (state_ == State::field_expected) {
      if (out_->fields >= CFG_MAX_FIELDS) {
        out_->too_many = true;
        return;
      }
      out_->field[out_->fields++] = at();
    }
    state_ = State::in_token;
    put(c);
  }

  int mode_;
  CfgScan* out_;
  char* out_text_ = nullptr;
  size_t w_ = 0;
  State state_;
  bool in_quote_ = false;
};

bool same(const char* a, const char* b) { return a && b ? strcmp(a, b) == 0 : a == b; }

}  // namespace

size_t cfg_line_extent(const unsigned char* data, size_t size, size_t* content) {
  size_t r = 0;
  while (r < size && !is_line_end(data[r])) ++r;
  *content = r;
  if (r == size) return r;
  // A NUL ends a line as CR and LF do, so that the reader always moves on;
  // a run of CR and LF after the line end belongs to it.
  ++r;
  while (r < size && (data[r] == '\r' || data[r] == '\n')) ++r;
  return r;
}

void cfg_scan(const unsigned char* bytes, size_t size, int mode, CfgScan* out) {
  out->name = -1;
  out->comment = -1;
  out->fields = 0;
  out->too_many = false;
  Scanner(mode, out).scan(bytes, size);
}

bool cfg_line_is(const CfgLine* line, const CfgScan& scan) {
  const char* text = scan.text.data();
  if (!same(line->name, scan.name >= 0 ? text + scan.name : nullptr)) return false;
  if (!same(line->comment, scan.comment >= 0 ? text + scan.comment : nullptr)) return false;
  if (cfg_field_count(line) != scan.fields) return false;
  for (int i = 0; i < scan.fields; ++i)
    if (strcmp(line->field[i], text + scan.field[i]) != 0) return false;
  return true;
}

bool cfg_splits_token(unsigned char c, int mode) {
  if (c == '#' || c == '=') return true;
  return (mode == CFG_MODE_WORDS || mode == 0) && is_blank(c);
}

bool CfgDbTokenReadsBack(const char* token, int mode) {
  if (!token) return true;
  if (!token[0]) return false;  // it would read back as nothing
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(token); *p; ++p)
    if (is_quote(*p) || *p == '\r' || *p == '\n') return false;
  // The byte after an opening quote is taken as unquoted: a token that
  // starts with a byte that ends tokens cannot be written at all.
  return !cfg_splits_token(static_cast<unsigned char>(token[0]), mode);
}

bool cfg_comment_writable(const char* comment) {
  return !comment || (!strchr(comment, '\r') && !strchr(comment, '\n'));
}

void cfg_append_token(std::string* out, const char* token, int mode) {
  bool needs = false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(token); *p && !needs; ++p)
    needs = cfg_splits_token(*p, mode);
  if (needs) out->push_back('"');
  out->append(token);
  if (needs) out->push_back('"');
}
