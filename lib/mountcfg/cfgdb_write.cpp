// Writing a line database back to its file.
//
// The new text goes to a temporary file beside the old one ("<path>~", or
// "<path>~a" to "~z" when that name is taken), is flushed to the disk, and
// is renamed over the old file. The old file is never deleted first, so a
// failure at any step leaves it as it was; the temporary file is removed.
//
// Names and fields are written as they are, joined by single blanks, except
// a token that would not read back as itself: one holding a '#' or a '='
// (or, in the FSM list's mode, a blank or tab) is written in double quotes,
// as the reader takes quoted tokens, so a read and write never splits a
// field or turns its tail into a comment.
#include <cstring>
#include <string>

#include "mountcfg/cfgdb.h"
#include "mountcfg/msgbuf.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

// The longest data line written, in characters.
constexpr size_t kMaxDataLine = CFG_LINE_BYTES - 2;

std::string temp_name(const char* path) {
  std::string base = std::string(path) + "~";
  FileInfo info;
  if (FileStat(base.c_str(), &info) == FILE_STATUS_NOT_FOUND) return base;
  for (char c = 'a'; c <= 'y'; ++c) {
    std::string candidate = base + c;
    if (FileStat(candidate.c_str(), &info) == FILE_STATUS_NOT_FOUND) return candidate;
  }
  return base + 'z';
}

bool is_quote_byte(unsigned char c) { return c == '"' || c == 0x93 || c == 0x94; }

// Whether the reader of this mode splits the token at c or starts a comment.
bool splits_token(unsigned char c, int mode) {
  if (c == '#' || c == '=') return true;
  return mode == CFG_MODE_WORDS && (c == ' ' || c == '\t' || c == '\v' || c == '\f');
}

// The token as written: quoted when quotes make it read back whole. A token
// that starts with a splitting byte, or holds a quote or a line end, cannot
// be quoted (the reader takes the byte after an opening quote as unquoted,
// and a quote never nests) and is written as it is.
std::string token_text(const char* token, int mode) {
  bool needs = false, quotable = true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(token); *p; ++p) {
    if (splits_token(*p, mode)) needs = true;
    if (is_quote_byte(*p) || *p == '\r' || *p == '\n') quotable = false;
  }
  if (!needs || !quotable || splits_token(static_cast<unsigned char>(token[0]), mode))
    return token;
  return std::string("\"") + token + "\"";
}

int write_text(FileHandle* f, const std::string& text) {
  int size = static_cast<int>(text.size());
  int rc = FileWrite(f, text.data(), &size);
  if (rc == 0 && size != static_cast<int>(text.size())) rc = ERROR_WRITE_FAULT;
  return rc;
}

}  // namespace

bool CfgDbTokenReadsBack(const char* token, int mode) {
  if (!token || !token[0]) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(token); *p; ++p)
    if (is_quote_byte(*p) || *p == '\r' || *p == '\n') return false;
  return !splits_token(static_cast<unsigned char>(token[0]), mode);
}

int CfgDbWrite(CfgDb* db, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!db) return CFG_STATUS_NO_VALUE;
  std::string temp = temp_name(db->path);
  FileHandle* out = nullptr;
  int rc = FileOpen(temp.c_str(), FILE_OPEN_READ | FILE_OPEN_WRITE | FILE_OPEN_CREATE, &out);
  if (rc != 0) {
    msg_set(buffer, length, "HYFS Cfg: Error opening %s", winsim::backslashed(temp).c_str());
    return rc;
  }
  // A leftover file of that name must not keep bytes beyond the new text.
  rc = FileTruncate(out, 0);
  if (rc != 0)
    msg_set(buffer, length, "HYFS Cfg: Error writing %s", winsim::backslashed(temp).c_str());

  for (const CfgLine* line = db->first; rc == 0 && line; line = line->next) {
    if (line->comment) {
      std::string c = line->comment[0] == '#' ? line->comment : std::string("# ") + line->comment;
      rc = write_text(out, c + "\r\n");
      if (rc != 0) {
        msg_set(buffer, length, "HYFS Cfg: Error writing %s", winsim::backslashed(temp).c_str());
        break;
      }
    }
    std::string data = line->name ? token_text(line->name, db->mode) : "";
    for (int i = 0; i < CFG_MAX_FIELDS && line->field[i]; ++i) {
      if (!data.empty() || i > 0 || line->name) data += ' ';
      data += token_text(line->field[i], db->mode);
    }
    if (data.size() > kMaxDataLine) {
      msg_set(buffer, length, "HYFS Cfg: Line is too long '%s'", data.c_str());
      rc = CFG_STATUS_TOO_LONG;
      break;
    }
    if (data.empty()) continue;
    rc = write_text(out, data + "\r\n");
    if (rc != 0) msg_set(buffer, length, "HYFS Cfg: Error writing to the configuration file (%d)", rc);
  }
  if (rc == 0) {
    rc = FileFlush(out);
    if (rc != 0) msg_set(buffer, length, "HYFS Cfg: Error writing to the configuration file (%d)", rc);
  }
  int closed = FileClose(&out);
  if (rc == 0 && closed != 0) {
    rc = closed;
    msg_set(buffer, length, "HYFS Cfg: Error closing temp configuration file (%d)", rc);
  }
  if (rc != 0) {
    FileDelete(temp.c_str());
    return rc;
  }

  if (db->file) {
    rc = FileClose(&db->file);
    if (rc != 0) {
      msg_set(buffer, length, "HYFS Cfg: Error closing configuration file (%d)", rc);
      FileDelete(temp.c_str());
      (void)FileOpen(db->path, db->open_flags, &db->file);
      return rc;
    }
  }
  rc = FileReplace(temp.c_str(), db->path);
  if (rc != 0) {
    msg_set(buffer, length, "HYFS Cfg: Error renaming new copy of cfg file (%d)", rc);
    FileDelete(temp.c_str());
    (void)FileOpen(db->path, db->open_flags, &db->file);
    return rc;
  }
  rc = FileOpen(db->path, db->open_flags, &db->file);
  if (rc != 0) msg_set(buffer, length, "HYFS Cfg: Error reopening new copy of cfg file (%d)", rc);
  return rc;
}
