// The registry's text form; see regtext.h.
#include "winsim/regtext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/status.h"

namespace winsim {
namespace {

// One predefined root under its two accepted spellings; regtext_parse_key matches either spelling
// without regard to ASCII case, and regtext_dump writes the short one.
struct Root {
  const char* short_name;
  const char* long_name;
  HKEY key;
};

const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

struct TypeName {
  const char* name;
  DWORD type;
};

// Only these seven types have a friendly text form; regtext_format_value writes any other type as
// hex(N).
const TypeName kTypes[] = {
    {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_DWORD", REG_DWORD}, {"REG_QWORD", REG_QWORD},         {"REG_BINARY", REG_BINARY},
    {"REG_NONE", REG_NONE},
};

// ASCII only: setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); every other byte is returned
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Equality without regard to ASCII case; texts of different lengths never match.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Unsigned number, decimal or 0x hexadecimal, at most `max`.
bool parse_number(std::string_view s, uint64_t max, uint64_t* out) {
  int base = 10;
  // The prefix needs a digit after it: "0x" alone has size 2, so it stays base 10 and then fails
  // on the 'x'.
  if (s.size() > 2 && s[0] == '0' && lower(s[1]) == 'x') {
    base = 16;
    s.remove_prefix(2);
  }
  // Twenty digits covers the largest 64-bit decimal; longer text, even with leading zeros, is
  // refused.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
      d = lower(c) - 'a' + 10;
    } else {
      return false;
    }
    // Refuses before the multiply-add could pass max. With max 0xffffffff, v 429496729 and d 6,
    // (4294967295-6)/10 is 429496728 < v, so 4294967296 is refused; with d 5 the limit is
    // 429496729 and 4294967295 is accepted.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Returns -1 for anything that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Bytes as hex pairs; groups may be separated by commas or blanks.
bool parse_hex(std::string_view s, std::vector<BYTE>* out) {
  // Separators may appear anywhere, but each byte needs two adjacent digits, so "a,b" fails; empty
  // text gives no bytes and succeeds. Bytes are appended to *out without clearing it.
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ',' || c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    // A lone digit at the end of the text is refused.
    if (i + 1 >= s.size()) return false;
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

// Lower-case pairs joined by commas, e.g. {0x01, 0xAB} gives "01,ab"; buf fits a comma, two digits
// and the terminator.
std::string format_hex(const std::vector<BYTE>& data) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", data[i]);
    s += buf;
  }
  return s;
}

// Little-endian: v 0x1234 with 4 bytes gives 34 12 00 00.
void put_le(std::vector<BYTE>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Reads little-endian bytes back from the last index down, so any length of 0 to 8 bytes yields
// its number.
uint64_t get_le(const std::vector<BYTE>& data) {
  uint64_t v = 0;
  for (size_t i = data.size(); i-- > 0;) v = v << 8 | data[i];
  return v;
}

// Null for types outside kTypes, which sends regtext_format_value to the hex(N) form.
const char* type_name(DWORD type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  return nullptr;
}

// The friendly text of a value, or "" when its type has none.
std::string friendly_text(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (data.empty()) return {};
      // Drops the last byte as the terminator; regtext_format_value's round trip catches text
      // stored without one, since parsing adds a NUL back and the bytes then differ.
      return std::string(reinterpret_cast<const char*>(data.data()), data.size() - 1);
    case REG_MULTI_SZ: {
      // "a\0b\0\0" becomes "a|b": trailing NULs go and inner ones become bars.
      std::string s(reinterpret_cast<const char*>(data.data()), data.size());
      while (!s.empty() && s.back() == '\0') s.pop_back();
      for (char& c : s)
        if (c == '\0') c = '|';
      return s;
    }
    case REG_DWORD:
    case REG_QWORD:
      // Decimal of the little-endian bytes, whatever their count; a wrong length is caught by the
      // round trip.
      return std::to_string(get_le(data));
    default:
      return format_hex(data);
  }
}

// The empty name is the default value and is written as @; the four escapes are exactly those
// parse_name reads back.
std::string quote_name(std::string_view name) {
  if (name.empty()) return "@";
  std::string s = "\"";
  for (char c : name) {
    switch (c) {
      case '\\':
        s += "\\\\";
        break;
      case '"':
        s += "\\\"";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      default:
        s += c;
    }
  }
  return s + "\"";
}

// Reads a quoted name at *pos (on the opening quote); moves past the closing one.
bool parse_name(std::string_view line, size_t* pos, std::string* name, std::string* error) {
  // Starts after the opening quote; on failure *pos is left unchanged.
  size_t i = *pos + 1;
  name->clear();
  while (i < line.size()) {
    char c = line[i++];
    if (c == '"') {
      *pos = i;
      return true;
    }
    if (c != '\\') {
      *name += c;
      continue;
    }
    // A backslash as the line's last character ends the loop and reports the missing closing
    // quote.
    if (i >= line.size()) break;
    switch (line[i++]) {
      case '\\':
        *name += '\\';
        break;
      case '"':
        *name += '"';
        break;
      case 'n':
        *name += '\n';
        break;
      case 'r':
        *name += '\r';
        break;
      default:
        *error = "unknown escape in the value name (use \\\\ for a backslash)";
        return false;
    }
  }
  *error = "the value name has no closing quote";
  return false;
}

// Message plus number, e.g. "... (5)"; the word "error" stands in when no message text is known.
std::string win32_text(LONG rc) {
  const char* text = win_message_text(rc);
  std::string s = text ? text : "error";
  return s + " (" + std::to_string(rc) + ")";
}

// unique_ptr deleter, so a key opened here is closed on every return path.
struct KeyCloser {
  void operator()(winsim_hkey* k) const { RegCloseKey(k); }
};
using KeyHolder = std::unique_ptr<winsim_hkey, KeyCloser>;

// Writes [path], then the key's values, a blank line, then each subkey depth-first with the same
// layout.
LONG dump_key(HKEY key, const std::string& path, std::string* out) {
  *out += "[" + path + "]\n";
  // The largest value name (without terminator, hence + 1 below) and data size set the buffers
  // once for the whole loop.
  DWORD max_name = 0, max_data = 0;
  LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &max_name, &max_data, nullptr, nullptr);
  if (rc) return rc;
  std::vector<char> name(max_name + 1);
  std::vector<BYTE> data(max_data);
  for (DWORD i = 0;; ++i) {
    // Reset every round, since each call overwrites the lengths.
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD data_len = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValueA(key, i, name.data(), &name_len, nullptr, &type, data.data(), &data_len);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Any other failure, ERROR_MORE_DATA included, ends the dump with that code.
    if (rc) return rc;
    // Only the first data_len bytes belong to this value.
    std::vector<BYTE> bytes(data.begin(), data.begin() + data_len);
    *out += quote_name(std::string_view(name.data(), name_len)) + "=" +
            regtext_format_value(type, bytes) + "\n";
  }
  *out += "\n";
  // A subkey name that does not fit here gives ERROR_MORE_DATA and ends the dump.
  char sub[256];
  for (DWORD i = 0;; ++i) {
    DWORD sub_len = sizeof sub;
    rc = RegEnumKeyExA(key, i, sub, &sub_len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc) return rc;
    HKEY child;
    if ((rc = RegOpenKeyExA(key, sub, 0, KEY_READ, &child))) return rc;
    KeyHolder hold(child);
    // The child's path is built from the name as stored, keeping its case.
    if ((rc = dump_key(child, path + "\\" + std::string(sub, sub_len), out))) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// The part before the first backslash picks the root: "hklm\Software\X" gives HKLM and
// "Software\X", and "HKLM" alone gives an empty subkey. An unknown root returns false and leaves
// both outputs untouched.
bool regtext_parse_key(std::string_view text, HKEY* root, std::string* subkey) {
  size_t sep = text.find('\\');
  std::string_view head = text.substr(0, sep);
  for (const Root& r : kRoots) {
    if (same_text(head, r.short_name) || same_text(head, r.long_name)) {
      *root = r.key;
      *subkey = sep == std::string_view::npos ? "" : std::string(text.substr(sep + 1));
      return true;
    }
  }
  return false;
}

bool regtext_parse_value(std::string_view type_text, std::string_view value_text, DWORD* type,
                         std::vector<BYTE>* data, std::string* error) {
  data->clear();
  std::string_view t = type_text;
  uint64_t n = 0;
  // "hex(N)" needs at least one character between the parentheses; N is any 32-bit number, decimal
  // or 0x, and the value is raw hex bytes.
  if (t.size() > 5 && same_text(t.substr(0, 4), "hex(") && t.back() == ')') {
    if (!parse_number(t.substr(4, t.size() - 5), 0xffffffffu, &n)) {
      *error = "bad type number in \"" + std::string(t) + "\"";
      return false;
    }
    *type = static_cast<DWORD>(n);
    if (!parse_hex(value_text, data)) {
      *error = "bad hex bytes \"" + std::string(value_text) + "\"";
      return false;
    }
    return true;
  }
  const TypeName* found = nullptr;
  for (const TypeName& k : kTypes)
    if (same_text(t, k.name)) found = &k;
  if (!found) {
    *error = "unknown type \"" + std::string(t) +
             "\" (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, "
             "REG_NONE or hex(N))";
    return false;
  }
  *type = found->type;
  switch (found->type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // The text is stored with one terminating NUL.
      data->assign(value_text.begin(), value_text.end());
      data->push_back(0);
      return true;
    case REG_MULTI_SZ: {
      size_t start = 0;
      // "a|b" gives a\0b\0\0. Empty text gives a single NUL; "a||b" and a trailing bar are refused
      // as empty strings.
      while (!value_text.empty() && start <= value_text.size()) {
        size_t bar = value_text.find('|', start);
        std::string_view part =
            value_text.substr(start, bar == std::string_view::npos ? value_text.npos : bar - start);
        if (part.empty()) {
          *error = "a REG_MULTI_SZ value cannot hold an empty string";
          return false;
        }
        data->insert(data->end(), part.begin(), part.end());
        data->push_back(0);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
      // The extra NUL ends the list.
      data->push_back(0);
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      bool dword = found->type == REG_DWORD;
      if (!parse_number(value_text, dword ? 0xffffffffu : ~uint64_t{0}, &n)) {
        *error = std::string("bad ") + found->name + " value \"" + std::string(value_text) +
                 "\" (a number, decimal or 0x hexadecimal)";
        return false;
      }
      // "0x10" as REG_DWORD gives 10 00 00 00; REG_QWORD takes eight bytes.
      put_le(data, n, dword ? 4 : 8);
      return true;
    }
    // REG_BINARY and REG_NONE take hex bytes.
    default:
      if (!parse_hex(value_text, data)) {
        *error = "bad hex bytes \"" + std::string(value_text) + "\"";
        return false;
      }
      return true;
  }
}

// The friendly TYPE:text form is used only when parsing it back gives the same bytes; a REG_DWORD
// of three bytes would parse back to four, so it is written as hex(4):....
std::string regtext_format_value(DWORD type, const std::vector<BYTE>& data) {
  if (const char* name = type_name(type)) {
    std::string text = friendly_text(type, data);
    // A line cannot hold line ends, nor a NUL that a command line could give.
    if (text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos) {
      DWORD back_type;
      std::vector<BYTE> back;
      std::string ignored;
      if (regtext_parse_value(name, text, &back_type, &back, &ignored) && back == data)
        return std::string(name) + ":" + text;
    }
  }
  return "hex(" + std::to_string(type) + "):" + format_hex(data);
}

LONG regtext_dump(std::string_view shown, std::string* out) {
  HKEY root;
  std::string subkey;
  if (!regtext_parse_key(shown, &root, &subkey)) return ERROR_INVALID_PARAMETER;
  // One read transaction: the dump is a consistent picture.
  HostTxn txn(false);
  if (!txn.ok()) return txn.status();
  HKEY key;
  LONG rc = RegOpenKeyExA(root, subkey.c_str(), 0, KEY_READ, &key);
  if (rc) return rc;
  KeyHolder hold(key);
  std::string path;
  // The path always uses the root's short name, however the caller spelled it.
  for (const Root& r : kRoots)
    if (r.key == root) path = r.short_name;
  if (!subkey.empty()) path += "\\" + subkey;
  return dump_key(key, path, out);
}

// Reads the text line by line under one RegTransaction; every error return destroys it
// uncommitted, so nothing from the load stays.
LONG regtext_load(std::string_view text, std::string* error) {
  RegTransaction txn;
  KeyHolder current;
  size_t line_no = 0;
  size_t pos = 0;
  // Sets the message with the 1-based line number and returns ERROR_INVALID_DATA.
  auto bad = [&](const std::string& why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return static_cast<LONG>(ERROR_INVALID_DATA);
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // Accepts CRLF line ends as well as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    // Blank lines and lines starting with # after leading blanks are skipped.
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);

    if (line[0] == '[') {
      // The last ']' closes the key, so a path may hold ']'; only blanks may follow it.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos || line.find_first_not_of(" \t", close + 1) != line.npos)
        return bad("a key line must be [KEY]");
      std::string_view path = line.substr(1, close - 1);
      HKEY root;
      std::string subkey;
      if (!regtext_parse_key(path, &root, &subkey))
        return bad("unknown root in \"" + std::string(path) + "\" (HKLM, HKU, HKCU or HKCR)");
      HKEY key;
      // Creates any missing keys; each [KEY] line replaces the current key and closes the previous
      // one.
      LONG rc = RegCreateKeyExA(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr);
      if (rc) {
        // bad() is called only to write the message; the Win32 number is what gets returned.
        bad("cannot create key \"" + std::string(path) + "\": " + win32_text(rc));
        return rc;
      }
      current.reset(key);
      continue;
    }

    std::string name;
    size_t i = 0;
    // @ is the default value, whose name stays empty.
    if (line[0] == '@') {
      i = 1;
    } else if (line[0] == '"') {
      std::string why;
      if (!parse_name(line, &i, &name, &why)) return bad(why);
    } else {
      return bad("expected [KEY], \"NAME\"=TYPE:VALUE or a # comment");
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') return bad("expected = after the value name");
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // The first colon after '=' ends the type, so the value may hold colons.
    size_t colon = line.find(':', i);
    if (colon == std::string_view::npos) return bad("expected TYPE:VALUE after =");
    DWORD type;
    std::vector<BYTE> data;
    std::string why;
    // The value is checked before the key, so a bad value line reports its own error first.
    if (!regtext_parse_value(line.substr(i, colon - i), line.substr(colon + 1), &type, &data, &why))
      return bad(why);
    if (!current) return bad("a value line before any [KEY] line");
    LONG rc = RegSetValueExA(current.get(), name.c_str(), 0, type, data.data(),
                             static_cast<DWORD>(data.size()));
    if (rc) {
      bad("cannot set value " + quote_name(name) + ": " + win32_text(rc));
      return rc;
    }
  }
  // The last key is closed before the commit.
  current.reset();
  LONG rc = txn.commit();
  if (rc) *error = "cannot commit: " + win32_text(rc) + " " + host_error_text();
  return rc;
}

}  // namespace winsim
