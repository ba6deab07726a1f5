// Shares of the server service; see shares.h.
#include "winsim/shares.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "winsim/bytes.h"
#include "winsim/hoststore.h"
#include "winsim/mountpaths.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

namespace winsim {

// Each share is a REG_MULTI_SZ value under this key, named after the share.
const char* const SHARES_KEY = "SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\Shares";
// A share's security descriptor, when one was given, is a REG_BINARY value of the same name here.
const char* const SHARES_SECURITY_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\Shares\\Security";

namespace {

// The text limits count UTF-16 units, as wide_text scans them.
constexpr size_t kMaxNetname = 80;
constexpr size_t kMaxPath = 260;
constexpr size_t kMaxRemark = 256;
// A caller's descriptor comes without a length, so its parts may be read only within this many
// bytes.
constexpr size_t kMaxSd = 65536;
// The 20-byte self-relative header: revision at 0, control word at 2, and owner, group, SACL and
// DACL offsets at 4, 8, 12 and 16.
constexpr size_t kSdHeader = 20;
constexpr uint16_t kSeSelfRelative = 0x8000, kSeDaclPresent = 0x4, kSeSaclPresent = 0x10;

// The table is registered once per process. Its result is kept, so every later call sees the first
// outcome, a failure included.
std::once_flag g_tables;
int g_tables_rc = 0;

int ensure_tables() {
  std::call_once(g_tables, [] {
    // The volatile table mirrors the shares added. Names are unique regardless of case, and
    // "added" gives the order of addition.
    g_tables_rc = host_register_volatile_table(
        "live_shares",
        "CREATE TABLE IF NOT EXISTS live_shares(name TEXT PRIMARY KEY COLLATE NOCASE,"
        " path TEXT NOT NULL, remark TEXT NOT NULL, type INTEGER NOT NULL,"
        " permissions INTEGER NOT NULL, max_uses INTEGER NOT NULL, level INTEGER NOT NULL,"
        " has_sd INTEGER NOT NULL, added INTEGER NOT NULL)");
  });
  return g_tables_rc;
}

// A caller's text, bounded: false when it runs past limit characters.
bool wide_text(const WCHAR* p, size_t limit, std::string* out) {
  // A null text gives an empty string and succeeds; callers that need a value test for emptiness
  // themselves.
  out->clear();
  if (!p) return true;
  size_t n = 0;
  while (n <= limit && p[n] != 0) ++n;
  if (n > limit) return false;
  *out = utf8_from_utf16(std::u16string_view(p, n));
  return true;
}

bool name_valid(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 0x20 || strchr("\"/\\[]:|<>+=;,*?", c)) return false;
  return true;
}

// The size of the SID or ACL at off, or 0 when it does not fit in size.
size_t sid_size(const uint8_t* b, size_t size, size_t off) {
  // A SID starts at its revision (1) and sub-authority count (at most 15), taking 8 bytes plus 4
  // per sub-authority; two sub-authorities make 16 bytes. Offsets inside the header are refused.
  if (off < kSdHeader || off + 8 > size) return 0;
  size_t n = 8 + 4 * size_t{b[off + 1]};
  return b[off] == 1 && b[off + 1] <= 15 && off + n <= size ? n : 0;
}
size_t acl_size(const uint8_t* b, size_t size, size_t off) {
  if (off < kSdHeader || off + 8 > size) return 0;
  // An ACL has revision 2 or 4 and carries its own size at offset 2, at least 8 bytes.
  size_t n = get_le16(b, off + 2);
  return (b[off] == 2 || b[off] == 4) && n >= 8 && off + n <= size ? n : 0;
}

// A share's folder lies on one of the machine's drives and is found as every
// mount-point folder is (mountpaths.h): its names in any case, "\" or "/"
// between them, links that stay on the machine's drives. A path on no drive
// (a host path, a relative one, a climb above the root, a link off the
// machine) is no folder here. The root of a drive with a volume on it is a
// folder even before anything was written there.
bool is_folder(const std::string& system_path) {
  const std::string path = backslashed(system_path);
  std::string host;
  struct stat st;
  if (!mount_point_host_path(path, &host)) return false;
  // A folder that exists on the host counts. Otherwise, only a drive root is accepted, and only
  // when GetDriveTypeA finds a root on it, using the "X:\" built from the path's drive letter.
  if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (!mount_point_is_drive_root(path)) return false;
  const char root[4] = {path[0], ':', '\\', '\0'};
  return GetDriveTypeA(root) != DRIVE_NO_ROOT_DIR;
}

// A missing Shares key means no share exists yet. Only the value's presence is queried, not its
// data.
bool share_exists(const std::string& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SHARES_KEY, 0, KEY_READ, &k) != 0) return false;
  DWORD type = 0, size = 0;
  bool found = RegQueryValueExA(k, name.c_str(), nullptr, &type, nullptr, &size) == 0;
  RegCloseKey(k);
  return found;
}

}  // namespace

// Returns the byte span from the start of the descriptor to the end of its furthest part, or 0 for
// a non-revision-1, non-self-relative or overrunning descriptor. Zero offsets are skipped, and
// each ACL counts only when its present flag is set. An owner at 20 with one sub-authority (12
// bytes) and a DACL at 32 of size 28 give 60.
size_t security_descriptor_size(const void* descriptor, size_t size) {
  const auto* b = static_cast<const uint8_t*>(descriptor);
  if (!b || size < kSdHeader || b[0] != 1) return 0;
  uint16_t control = get_le16(b, 2);
  if (!(control & kSeSelfRelative)) return 0;
  size_t end = kSdHeader;
  const uint32_t owner = get_le32(b, 4), group = get_le32(b, 8), sacl = get_le32(b, 12),
                 dacl = get_le32(b, 16);
  for (uint32_t off : {owner, group}) {
    if (off == 0) continue;
    size_t n = sid_size(b, size, off);
    if (!n) return 0;
    end = std::max(end, off + n);
  }
  if ((control & kSeSaclPresent) && sacl) {
    size_t n = acl_size(b, size, sacl);
    if (!n) return 0;
    end = std::max(end, sacl + n);
  }
  if ((control & kSeDaclPresent) && dacl) {
    size_t n = acl_size(b, size, dacl);
    if (!n) return 0;
    end = std::max(end, dacl + n);
  }
  return end;
}

std::u16string utf16_from_utf8(std::string_view s) {
  std::u16string out;
  // Each malformed byte becomes U+FFFD and decoding moves on one byte, so no input stops the
  // conversion.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 || (c >> 4) == 14 || (c >> 3) == 30) {
      len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      bool ok = i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        ok = (d >> 6) == 2;
        v = (v << 6) | (d & 0x3F);
      }
      // The minimum per length rejects overlong forms. C0 80 decodes to 0, below 0x80, so C0
      // becomes U+FFFD and 80 then becomes another.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF))
        cp = v;
      else
        len = 1;
    }
    i += len;
    // Code points above the BMP become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // Only a high surrogate followed by a low one is combined; any lone surrogate is written as
    // U+FFFD (EF BF BD).
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::vector<LiveShare> live_shares() {
  std::vector<LiveShare> out;
  // When the table could not be registered, the list is empty rather than an error.
  if (ensure_tables() != 0) return out;
  HostStmt q(
      "SELECT name, path, remark, type, permissions, max_uses, level, has_sd, added"
      " FROM live_shares ORDER BY added");
  while (q.step()) {
    LiveShare s;
    s.name = std::string(q.text_at(0));
    s.path = std::string(q.text_at(1));
    s.remark = std::string(q.text_at(2));
    s.type = static_cast<DWORD>(q.int_at(3));
    s.permissions = static_cast<DWORD>(q.int_at(4));
    s.max_uses = static_cast<DWORD>(q.int_at(5));
    s.level = static_cast<int>(q.int_at(6));
    s.has_security = q.int_at(7) != 0;
    s.added = q.int_at(8);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace winsim

using namespace winsim;

NET_API_STATUS NetShareAdd(const WCHAR* server, DWORD level, BYTE* buffer, DWORD* parm_err) {
  // The failing field's number goes to parm_err when the caller gave one.
  auto bad = [parm_err](DWORD field) {
    if (parm_err) *parm_err = field;
    return static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER);
  };
  // Only the local server, named by null or an empty string, is served.
  if (server && server[0] != 0) return ERROR_INVALID_PARAMETER;
  if (level != 2 && level != 502) return ERROR_INVALID_LEVEL;
  if (!buffer) return ERROR_INVALID_PARAMETER;
  host_change_begins("NetShareAdd");
  if (int rc = ensure_tables()) return static_cast<NET_API_STATUS>(rc);
  // Level 502 begins with the level-2 fields.
  const auto* info = reinterpret_cast<const SHARE_INFO_2*>(buffer);
  std::string name, remark, path;
  if (!wide_text(info->shi2_netname, kMaxNetname, &name) || !name_valid(name))
    return bad(SHARE_NETNAME_PARMNUM);
  if (!wide_text(info->shi2_remark, kMaxRemark, &remark)) return bad(SHARE_REMARK_PARMNUM);
  // A path is required; the remark may be empty.
  if (!wide_text(info->shi2_path, kMaxPath, &path) || path.empty()) return bad(SHARE_PATH_PARMNUM);
  if (info->shi2_type != STYPE_DISKTREE) return bad(SHARE_TYPE_PARMNUM);
  const void* sd = nullptr;
  size_t sd_size = 0;
  if (level == 502) {
    sd = reinterpret_cast<const SHARE_INFO_502*>(buffer)->shi502_security_descriptor;
    if (sd) {
      // The descriptor's size comes from its own offsets, bounded by kMaxSd, and that many bytes
      // are stored.
      sd_size = security_descriptor_size(sd, kMaxSd);
      if (!sd_size) return ERROR_INVALID_SECURITY_DESCR;
    }
  }
  // The folder is tested before the transaction begins.
  if (!is_folder(path)) return NERR_UnknownDevDir;

  // Each "name=value" entry ends in a NUL, in name order, and a second NUL closes the list. Remark
  // is left out when empty.
  std::string data = "CSCFlags=0";
  data.push_back('\0');
  data += "MaxUses=" + std::to_string(info->shi2_max_uses);
  data.push_back('\0');
  data += "Path=" + path;
  data.push_back('\0');
  data += "Permissions=" + std::to_string(info->shi2_permissions);
  data.push_back('\0');
  if (!remark.empty()) {
    data += "Remark=" + remark;
    data.push_back('\0');
  }
  data += "Type=" + std::to_string(info->shi2_type);
  data.push_back('\0');
  data.push_back('\0');

  // The test for an existing share and the add are one transaction: of
  // several processes adding one share, one adds it.
  HostTxn txn;
  if (!txn.ok()) return static_cast<NET_API_STATUS>(txn.status());
  // The registry value decides whether a share exists, not the live table.
  if (share_exists(name)) return NERR_DuplicateShare;
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SHARES_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr);
  if (rc != 0) return static_cast<NET_API_STATUS>(rc);
  rc = RegSetValueExA(k, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  // The security value is written only after the share value succeeded, and only when a descriptor
  // was given.
  if (rc == 0 && sd) {
    HKEY s = nullptr;
    rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SHARES_SECURITY_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                         nullptr, &s, nullptr);
    if (rc == 0) {
      rc = RegSetValueExA(s, name.c_str(), 0, REG_BINARY, static_cast<const BYTE*>(sd),
                          static_cast<DWORD>(sd_size));
      RegCloseKey(s);
    }
  }
  if (rc == 0) {
    // "added" is one past the largest so far: 1 for an empty table, 3 after rows 1 and 2. INSERT
    // OR REPLACE overwrites a leftover row of the same name.
    HostStmt seq("SELECT COALESCE(MAX(added), 0) + 1 FROM live_shares");
    int64_t added = seq.step() ? seq.int_at(0) : 1;
    HostStmt ins("INSERT OR REPLACE INTO live_shares VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    ins.bind(1, name).bind(2, path).bind(3, remark).bind(4, int64_t{info->shi2_type});
    ins.bind(5, int64_t{info->shi2_permissions}).bind(6, int64_t{info->shi2_max_uses});
    ins.bind(7, int64_t{level}).bind(8, int64_t{sd ? 1 : 0}).bind(9, added);
    rc = ins.run();
  }
  // Commit happens only when every step succeeded, and its result becomes the call's result.
  if (rc == 0) rc = txn.commit();
  return static_cast<NET_API_STATUS>(rc);
}

NET_API_STATUS NetShareDel(const WCHAR* server, const WCHAR* netname, DWORD reserved) {
  (void)reserved;
  if (server && server[0] != 0) return ERROR_INVALID_PARAMETER;
  std::string name;
  // A null or invalid share name fails with 87 before the table or the transaction is touched.
  if (!netname || !wide_text(netname, kMaxNetname, &name) || !name_valid(name))
    return ERROR_INVALID_PARAMETER;
  host_change_begins("NetShareDel");
  if (int rc = ensure_tables()) return static_cast<NET_API_STATUS>(rc);
  HostTxn txn;
  if (!txn.ok()) return static_cast<NET_API_STATUS>(txn.status());
  if (!share_exists(name)) return NERR_NetNameNotFound;
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, SHARES_KEY, 0, KEY_ALL_ACCESS, &k);
  if (rc == 0) {
    rc = RegDeleteValueA(k, name.c_str());
    RegCloseKey(k);
  }
  // A share added without a descriptor has no security value. A missing value is not an error; a
  // missing Security key is simply skipped.
  if (rc == 0 && RegOpenKeyExA(HKEY_LOCAL_MACHINE, SHARES_SECURITY_KEY, 0, KEY_ALL_ACCESS, &k) == 0) {
    LONG d = RegDeleteValueA(k, name.c_str());
    if (d != 0 && d != ERROR_FILE_NOT_FOUND) rc = d;
    RegCloseKey(k);
  }
  if (rc == 0) {
    // Deleting the live row also succeeds when the share has none, since no row matching is not an
    // error.
    HostStmt del("DELETE FROM live_shares WHERE name = ?1");
    del.bind(1, name);
    rc = del.run();
  }
  if (rc == 0) rc = txn.commit();
  return static_cast<NET_API_STATUS>(rc);
}
