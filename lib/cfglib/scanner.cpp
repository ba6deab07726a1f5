// Scanner of the configuration language.
#include "cfglib/scanner.h"

#include <cstring>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/base/log.h"

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_separator(int c) { return c == '/' || c == ':' || c == '\\'; }
bool is_path_char(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
         c == '.' || c == '-' || is_separator(c);
}
bool is_suffix(int c) { return c != 0 && strchr("KMGTkmgt", c) != nullptr; }

}  // namespace

// Copies the smaller of size and the bytes left, then moves the start forward, so a 20000-byte
// text read in 16384-byte windows yields 16384, then 3616, then 0; it never fails, so error is
// never set.
long cfg_memory_input::read(char* buffer, size_t size, int*) {
  size_t n = size < left_ ? size : left_;
  if (n > 0) memcpy(buffer, text_, n);
  text_ += n;
  left_ -= n;
  return static_cast<long>(n);
}

cfg_scanner::cfg_scanner(cfg_input* input, config_context* ctx) : input_(input), ctx_(ctx) {
  buf_.reserve(kWindow);
}

// Only the line, state, section kind and start token are reset; the buffer, its offsets and the
// end-of-input flag keep their values.
void cfg_scanner::reset() {
  line_ = 1;
  state_ = CFG_STATE_GLOBALS;
  section_kind_ = 0;
  start_pending_ = true;
}

// Appends up to one window of input to buf_ and returns false once the input is exhausted or has
// failed; after that it never reads again.
bool cfg_scanner::fill() {
  if (eof_) return false;
  // Consumed bytes are dropped only when no quoted text is being held and at least a window has
  // been consumed; base_ grows by the same amount so base_ + pos_ stays the offset in the whole
  // text (pos_ 16400 becomes 0 and base_ grows by 16400).
  if (!hold_ && pos_ >= kWindow) {
    buf_.erase(0, pos_);
    base_ += pos_;
    pos_ = 0;
  }
  size_t old = buf_.size();
  // The read writes straight into the grown string; the size is cut back below to what actually
  // arrived.
  buf_.resize(old + kWindow);
  int error = 0;
  long n = input_->read(&buf_[old], kWindow, &error);
  if (n <= 0) {
    buf_.resize(old);
    eof_ = true;
    // A count of 0 is a plain end; only a negative count reports the failure, with the system's
    // message for the returned error number.
    if (n < 0) {
      read_failed_ = true;
      config_msg(ctx_, nullptr, CONFIG_MSG_ERROR, "Unable to read configuration file %s: %s",
                 ctx_->config_path.c_str(), strerror(error));
    }
    return false;
  }
  buf_.resize(old + static_cast<size_t>(n));
  return true;
}

// Reads more input until the byte ahead exists; a byte is returned as 0 to 255, so no byte value
// can be taken for the end marker -1.
int cfg_scanner::peek(size_t ahead) {
  while (pos_ + ahead >= buf_.size()) {
    if (!fill()) return -1;
  }
  return static_cast<unsigned char>(buf_[pos_ + ahead]);
}

// A byte such as 0xE9 goes through signed char and is printed as 0xffffffe9, while ASCII bytes
// print unchanged.
void cfg_scanner::bad_char(int c) {
  // The character is shown as a signed byte, as the system always has.
  xr_syslog(SYSLOG_ERROR, "%s:%d: Bad input char '0x%x'.\n", ctx_->config_path.c_str(), line_,
            static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
}

// At the end of the text without a final line end, the comment simply stops and the line count is
// not raised.
void cfg_scanner::skip_comment() {
  // The line end belongs to the comment and still counts its line.
  for (int c = peek(0); c >= 0; c = peek(0)) {
    advance();
    if (c == '\n') {
      ++line_;
      return;
    }
  }
}

// Scans from the opening quote at pos_ (index 0) to the closing one; a backslash keeps the next
// byte in the text, so an escaped quote or line end does not end it. On failure nothing is
// consumed and the caller reports the quote as a bad character and moves past it.
bool cfg_scanner::scan_quoted(cfg_token* tok) {
  // Any quote before the recorded failure offset would reach that same end or NUL, so it fails at
  // once without a scan.
  if (quote_fails_at_ != SIZE_MAX && base_ + pos_ < quote_fails_at_) return false;
  // The closing quote may be far away; keep the bytes so that an unterminated
  // text can be scanned again from just after its quote. A NUL byte is never
  // part of a token (a value would silently end there), so it ends the scan
  // like the end of the text.
  hold_ = true;
  size_t i = 1;
  int lines = 0;
  for (;;) {
    int c = peek(i);
    if (c == '\\') {
      ++i;
      c = peek(i);
      // A line end after a backslash still counts for line numbering.
      if (c == '\n') ++lines;
      // An escaped NUL or an end right after the backslash falls through to the failure below.
      if (c > 0) {
        ++i;
        continue;
      }
    }
    if (c <= 0) {
      hold_ = false;
      quote_fails_at_ = base_ + pos_ + i;
      return false;
    }
    if (c == '"') break;
    if (c == '\n') ++lines;
    ++i;
  }
  // i points at the closing quote, so the text length excludes both quotes: for "ab" i is 3 and
  // the length 2.
  size_t length = i - 1;
  if (length > CONFIG_TOKEN_MAX) {
    tok->kind = CFG_TOK_TOO_LONG;
    // An over-long quoted text is cut to its first 64 bytes, and its kind tells the parser that it
    // is too long.
    tok->text.assign(buf_, pos_ + 1, 64);
  } else {
    tok->kind = CFG_TOK_WORD;
    tok->text.assign(buf_, pos_ + 1, length);
  }
  tok->quoted = true;
  // Lines inside the quotes are counted only once the text is accepted, so a failed scan leaves
  // the line number as it was.
  line_ += lines;
  advance(i + 1);
  hold_ = false;
  return true;
}

// Called only when '+' is followed by a digit. The text takes the sign, every digit and at most
// one suffix letter, so "+12Kb" gives "+12K" and leaves "b" for the next token; the token is a
// number whatever config_read_number makes of it.
void cfg_scanner::scan_plus(cfg_token* tok) {
  tok->text.push_back('+');
  advance();
  for (int c = peek(0); is_digit(c); c = peek(0)) {
    tok->text.push_back(static_cast<char>(c));
    advance();
  }
  int c = peek(0);
  if (is_suffix(c)) {
    tok->text.push_back(static_cast<char>(c));
    advance();
  }
  tok->kind = CFG_TOK_NUMBER;
  (void)config_read_number(tok->text, &tok->number);
}

void cfg_scanner::scan_run(cfg_token* tok) {
  for (int c = peek(0); is_path_char(c); c = peek(0)) {
    tok->text.push_back(static_cast<char>(c));
    advance();
  }
  classify(tok);
}

// The order decides the class: a run with a separator is never a number or keyword; otherwise
// number first, then a keyword of the current state, and only then is the length checked, so
// "/dev/sda" is a path.
void cfg_scanner::classify(cfg_token* tok) {
  const std::string& t = tok->text;
  bool separator = false;
  for (char c : t)
    if (is_separator(static_cast<unsigned char>(c))) separator = true;
  if (!separator) {
    if (config_read_number(t, &tok->number)) {
      tok->kind = CFG_TOK_NUMBER;
      return;
    }
    int id = cfg_keyword_lookup(state_, t);
    if (id != 0) {
      tok->kind = CFG_TOK_KEYWORD;
      tok->keyword = id;
      // After '[' a section keyword picks the scanning state for the rest of that section;
      // MediaType changes the state but leaves section_kind_ as it was.
      if (state_ == CFG_STATE_HEAD) {
        switch (id) {
          case KW_DiskType: state_ = CFG_STATE_DISKTYPE; section_kind_ = 1; break;
          case KW_Disk: state_ = CFG_STATE_DISK; section_kind_ = 2; break;
          case KW_StripeGroup: state_ = CFG_STATE_STRIPEGROUP; section_kind_ = 4; break;
          case KW_MediaType: state_ = CFG_STATE_MEDIATYPE; break;
          default: break;
        }
      }
      return;
    }
  }
  // A run that is neither a number nor a keyword but is longer than CONFIG_TOKEN_MAX is cut to 64
  // bytes and marked too long.
  if (t.size() > CONFIG_TOKEN_MAX) {
    tok->kind = CFG_TOK_TOO_LONG;
    tok->text.resize(64);
    return;
  }
  tok->kind = separator ? CFG_TOK_PATH : CFG_TOK_WORD;
}

// Takes the rest of the line up to a line end, bracket or '#', which stay unread for next(). Bytes
// beyond CONFIG_TOKEN_MAX are consumed but not stored, so the text is cut without a too-long
// token, and trailing blanks and carriage returns are trimmed.
void cfg_scanner::scan_media_text(cfg_token* tok) {
  size_t length = 0;
  for (int c = peek(0); c >= 0 && c != '\n' && c != '[' && c != ']' && c != '#'; c = peek(0)) {
    if (length < CONFIG_TOKEN_MAX) tok->text.push_back(static_cast<char>(c));
    ++length;
    advance();
  }
  while (!tok->text.empty() && (tok->text.back() == ' ' || tok->text.back() == '\t' ||
                                tok->text.back() == '\r'))
    tok->text.pop_back();
  tok->kind = CFG_TOK_MEDIA_TEXT;
}

// The first call after construction or reset gives the start token. After that, blanks, line ends
// and comments are skipped, and bad characters are logged and passed over until a token or the end
// is found; a read failure also ends with the end token.
cfg_token cfg_scanner::next() {
  cfg_token tok;
  if (start_pending_) {
    start_pending_ = false;
    tok.kind = CFG_TOK_START;
    return tok;
  }
  for (;;) {
    int c = peek(0);
    if (c < 0) {
      tok.kind = CFG_TOK_END;
      return tok;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        advance();
        continue;
      case '\n':
        ++line_;
        advance();
        continue;
      case '#':
        skip_comment();
        continue;
      case '[':
        advance();
        // The head state lets classify match section keywords; it holds until one of them switches
        // the state.
        state_ = CFG_STATE_HEAD;
        tok.kind = CFG_TOK_LBRACK;
        return tok;
      case ']':
        advance();
        tok.kind = CFG_TOK_RBRACK;
        return tok;
      default:
        break;
    }
    // Inside a [MediaType] section every other byte starts a line's text, quotes and '+' included,
    // until the next '['.
    if (state_ == CFG_STATE_MEDIATYPE) {
      scan_media_text(&tok);
      return tok;
    }
    if (c == '"') {
      if (scan_quoted(&tok)) return tok;
      bad_char(c);
      advance();
      continue;
    }
    if (c == '+') {
      // A '+' with no digit after it is a bad character, not the start of a word.
      if (is_digit(peek(1))) {
        scan_plus(&tok);
        return tok;
      }
      bad_char(c);
      advance();
      continue;
    }
    if (is_path_char(c)) {
      scan_run(&tok);
      return tok;
    }
    bad_char(c);
    advance();
  }
}
