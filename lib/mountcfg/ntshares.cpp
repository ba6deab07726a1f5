// Re-creating shares after a mount; see ntshares.h.
#include "mountcfg/ntshares.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "winsim/mountpaths.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

constexpr const char* kSource = "ntshares";
constexpr size_t kMountPointChars = 1023;
constexpr DWORD kDefaultPermissions = 127;
constexpr uint32_t kGuardBytes = 2 * sizeof(WCHAR);

void* alloc_zeroed(size_t size) {
  void* p = XR_ALLOC_AT(kSource, size);
  if (p) memset(p, 0, size);
  return p;
}

void free_share(NtShare* s) {
  if (!s) return;
  if (s->name) XR_FREE(s->name);
  if (s->value) XR_FREE(s->value);
  XR_FREE(s);
}

// Rounded buffer size in bytes for n characters plus a terminator.
uint32_t buffer_bytes(DWORD n) { return ((n + 1 + 1023) / 1024) * 1024 * 2; }

WCHAR fold(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; }

size_t wlen(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A decimal number of a share's strings (a leading '-' wraps, as the runtime's
// conversion does), or fallback when the key is absent.
DWORD number_of(const WCHAR* strings, const WCHAR* key, DWORD fallback) {
  const WCHAR* v = NtShareFindKey(strings, key);
  if (!v) return fallback;
  bool negative = *v == u'-';
  if (negative) ++v;
  uint64_t n = 0;
  while (*v >= u'0' && *v <= u'9' && n <= 0xFFFFFFFFull) n = n * 10 + (*v++ - u'0');
  DWORD d = static_cast<DWORD>(n);
  return negative ? static_cast<DWORD>(0u - d) : d;
}

std::string narrow(const WCHAR* s) { return winsim::utf8_from_utf16(std::u16string_view(s, wlen(s))); }

}  // namespace

void NtSharesFree(list_t* list) {
  if (!list) return;
  while (auto* s = static_cast<NtShare*>(list_pop(list))) free_share(s);
}

int NtSharesLoad(list_t* list) {
  if (!list) return W_EINVAL;
  // The sizes and every share from one state of the store: another
  // program's delete or add of a share (which moves it in the store's order,
  // or makes it the longest) comes before or after the whole load.
  winsim::RegTransaction txn;
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, winsim::SHARES_KEY, 0, KEY_READ, &k);
  // A host without the server service's store has no shares to load.
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  DWORD values = 0, max_name = 0, max_value = 0;
  rc = RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &max_name,
                        &max_value, nullptr, nullptr);
  if (rc != 0) {
    RegCloseKey(k);
    return rc;
  }
  const uint32_t maxsharename = buffer_bytes(max_name);
  const uint32_t maxshareval = buffer_bytes(max_value);
  // The registry hands out narrow text; it widens into the share's buffers,
  // never to more units than it has bytes.
  std::vector<char> name(maxsharename / 2);
  std::vector<BYTE> data(maxshareval / 2);
  int result = 0;
  for (DWORD index = 0;; ++index) {
    auto* share = static_cast<NtShare*>(alloc_zeroed(sizeof(NtShare)));
    if (share) {
      // Two more zero units than the sizes say: the multi-string walk stops
      // at an empty entry even when the stored data ends without any NUL.
      share->name = static_cast<WCHAR*>(alloc_zeroed(maxsharename + kGuardBytes));
      share->value = static_cast<WCHAR*>(alloc_zeroed(maxshareval + kGuardBytes));
    }
    if (!share || !share->name || !share->value) {
      free_share(share);
      result = ERROR_OUTOFMEMORY;
      break;
    }
    share->name_size = maxsharename;
    share->value_size = maxshareval;
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD data_len = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValueA(k, index, name.data(), &name_len, nullptr, &type, data.data(), &data_len);
    if (rc != 0) {
      free_share(share);
      if (rc != ERROR_NO_MORE_ITEMS) result = rc;
      break;
    }
    std::u16string wname = winsim::utf16_from_utf8(std::string_view(name.data(), name_len));
    std::u16string wvalue = winsim::utf16_from_utf8(
        std::string_view(reinterpret_cast<const char*>(data.data()), data_len));
    share->name_size = static_cast<uint32_t>(wname.size() * 2);
    share->value_size = static_cast<uint32_t>(wvalue.size() * 2);
    XR_ASSERT(share->name_size < maxsharename);
    XR_ASSERT(share->value_size < maxshareval);
    memcpy(share->name, wname.data(), share->name_size);
    memcpy(share->value, wvalue.data(), share->value_size);
    list_node_init(&share->node, share);
    list_append(list, &share->node);
  }
  RegCloseKey(k);
  if (result != 0) NtSharesFree(list);
  return result;
}

const WCHAR* NtShareFindKey(const WCHAR* strings, const WCHAR* key) {
  if (!strings || !key) return nullptr;
  size_t klen = wlen(key);
  for (const WCHAR* entry = strings; *entry; entry += wlen(entry) + 1) {
    size_t i = 0;
    while (i < klen && entry[i] && fold(entry[i]) == fold(key[i])) ++i;
    if (i == klen) return entry + klen;
  }
  return nullptr;
}

int NtShareParse(const NtShare* share, SHARE_INFO_2* out) {
  if (!out) return W_EINVAL;
  memset(out, 0, sizeof *out);
  if (!share) return W_EINVAL;
  const WCHAR* path = NtShareFindKey(share->value, u"Path=");
  if (!path) return ERROR_PATH_NOT_FOUND;
  out->shi2_netname = share->name;
  out->shi2_type = number_of(share->value, u"Type=", 0);
  out->shi2_remark = const_cast<WCHAR*>(NtShareFindKey(share->value, u"Remark="));
  out->shi2_permissions = number_of(share->value, u"Permissions=", kDefaultPermissions);
  out->shi2_max_uses = number_of(share->value, u"MaxUses=", SHI_USES_UNLIMITED);
  out->shi2_current_uses = 0;
  out->shi2_path = const_cast<WCHAR*>(path);
  out->shi2_passwd = nullptr;
  return 0;
}

int NtShareReadSecurity(const WCHAR* share_name, void** out, uint32_t* size) {
  if (out) *out = nullptr;
  if (size) *size = 0;
  if (!share_name || !out || !size) return W_EINVAL;
  std::string name = narrow(share_name);
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, winsim::SHARES_SECURITY_KEY, 0, KEY_READ, &k);
  if (rc != 0) return rc;
  DWORD type = 0, bytes = 0;
  rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, nullptr, &bytes);
  void* block = nullptr;
  if (rc == 0) {
    block = XR_ALLOC_AT(kSource, bytes ? bytes : 1);
    if (!block) rc = ERROR_OUTOFMEMORY;
  }
  if (rc == 0) {
    DWORD got = bytes;
    rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, static_cast<BYTE*>(block), &got);
    bytes = got;
  }
  RegCloseKey(k);
  if (rc != 0) {
    if (block) XR_FREE(block);
    return rc;
  }
  *out = block;
  *size = bytes;
  return 0;
}

namespace {

// A share's definition and descriptor as the store holds them, in the
// registry's narrow text.
struct Definition {
  std::string name;      // UTF-8
  std::string strings;   // the multi-string's bytes as stored
  std::vector<BYTE> sd;  // empty when the share has none
};

// Reads one value of key (its data whole); 0, 2 when absent, or the error.
LONG read_value(const char* key, const std::string& name, std::string* out) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k);
  if (rc != 0) return rc;
  DWORD type = 0, size = 0;
  rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, nullptr, &size);
  if (rc == 0) {
    out->assign(size, '\0');
    DWORD got = size;
    rc = RegQueryValueExA(k, name.c_str(), nullptr, &type,
                          reinterpret_cast<BYTE*>(out->data()), &got);
    out->resize(got);
  }
  RegCloseKey(k);
  return rc;
}

// The share's definition under key (and its descriptor under security):
// 0, 2 when the definition is gone, or the error.
LONG read_definition(const char* key, const char* security, const std::string& name,
                     Definition* d) {
  d->name = name;
  LONG rc = read_value(key, name, &d->strings);
  if (rc != 0) return rc;
  std::string sd;
  LONG s = read_value(security, name, &sd);
  if (s != 0 && s != ERROR_FILE_NOT_FOUND) return s;
  d->sd.assign(sd.begin(), sd.end());
  return 0;
}

LONG write_definition(const char* key, const char* security, const Definition& d) {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr);
  if (rc != 0) return rc;
  rc = RegSetValueExA(k, d.name.c_str(), 0, REG_MULTI_SZ,
                      reinterpret_cast<const BYTE*>(d.strings.data()),
                      static_cast<DWORD>(d.strings.size()));
  RegCloseKey(k);
  if (rc != 0 || d.sd.empty()) return rc;
  rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, security, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                       nullptr);
  if (rc != 0) return rc;
  rc = RegSetValueExA(k, d.name.c_str(), 0, REG_BINARY, d.sd.data(),
                      static_cast<DWORD>(d.sd.size()));
  RegCloseKey(k);
  return rc;
}

// Removes the definition (and descriptor) of name under key; a missing
// value is fine.
LONG remove_definition(const char* key, const char* security, const std::string& name) {
  for (const char* where : {key, security}) {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, where, 0, KEY_ALL_ACCESS, &k);
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != 0) return rc;
    rc = RegDeleteValueA(k, name.c_str());
    RegCloseKey(k);
    if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) return rc;
  }
  return 0;
}

const std::string kNoteSecurity = std::string(NTSHARES_NOTE_KEY) + "\\Security";

// The definition as a share record (its buffers kept in wide): a value with
// two more zero units, so the multi-string walk ends within it.
struct WideShare {
  std::u16string name, value;
  NtShare share{};
  explicit WideShare(const Definition& d)
      : name(winsim::utf16_from_utf8(d.name)), value(winsim::utf16_from_utf8(d.strings)) {
    value.push_back(u'\0');
    value.push_back(u'\0');
    share.name = name.data();
    share.name_size = static_cast<uint32_t>(name.size() * 2);
    share.value = value.data();
    share.value_size = static_cast<uint32_t>(value.size() * 2);
  }
};

// Adds the share of a definition: at level 502 with its descriptor when it
// is a valid one, else at level 2. A share found there already (another
// program added it) counts as added. When the add fails, the definition is
// put back into the server service's store for its next start. Runs inside
// the caller's transaction.
int add_from(const Definition& d) {
  WideShare w(d);
  SHARE_INFO_2 info;
  int rc = NtShareParse(&w.share, &info);
  if (rc != 0) return rc;
  if (!d.sd.empty() && winsim::security_descriptor_size(d.sd.data(), d.sd.size()) != 0) {
    SHARE_INFO_502 full;
    memset(&full, 0, sizeof full);
    full.shi502_netname = info.shi2_netname;
    full.shi502_type = info.shi2_type;
    full.shi502_remark = info.shi2_remark;
    full.shi502_permissions = info.shi2_permissions;
    full.shi502_max_uses = info.shi2_max_uses;
    full.shi502_path = info.shi2_path;
    full.shi502_security_descriptor = const_cast<BYTE*>(d.sd.data());
    rc = static_cast<int>(NetShareAdd(nullptr, 502, reinterpret_cast<BYTE*>(&full), nullptr));
  } else {
    rc = static_cast<int>(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr));
  }
  if (rc == ERROR_FILE_NOT_FOUND || rc == static_cast<int>(NERR_DuplicateShare)) rc = 0;
  // Keep the definition: the server service brings the share back from it
  // at its next start.
  if (rc != 0) (void)write_definition(winsim::SHARES_KEY, winsim::SHARES_SECURITY_KEY, d);
  return rc;
}

// Step 2, and the restore of a note: when the note of name is there, the
// share is added again from its definition as the store holds it now (kept
// there by step 1) and the note removed, in one transaction. A share whose
// definition is gone was deleted meanwhile (NetShareDel answered success):
// it stays deleted and only the note goes. 0 when there was no note
// (someone else added the share), else the add's result.
int add_noted(const std::string& name) {
  winsim::RegTransaction txn;
  Definition noted;
  LONG rc = read_definition(NTSHARES_NOTE_KEY, kNoteSecurity.c_str(), name, &noted);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  Definition stored;
  rc = read_definition(winsim::SHARES_KEY, winsim::SHARES_SECURITY_KEY, name, &stored);
  if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) return rc;
  int added = 0;
  if (rc == 0) {
    // The stored definition makes way for the add, which stores it again
    // (or, when the add fails, it is put back).
    rc = remove_definition(winsim::SHARES_KEY, winsim::SHARES_SECURITY_KEY, name);
    if (rc != 0) return rc;
    added = add_from(stored);
  }
  rc = remove_definition(NTSHARES_NOTE_KEY, kNoteSecurity.c_str(), name);
  if (rc == 0) rc = txn.commit();
  return rc != 0 ? rc : added;
}

// The names of the notes left by refreshes that did not finish.
std::vector<std::string> noted_names() {
  std::vector<std::string> names;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, NTSHARES_NOTE_KEY, 0, KEY_READ, &k) != 0) return names;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD len = sizeof name;
    DWORD type = 0;
    if (RegEnumValueA(k, i, name, &len, nullptr, &type, nullptr, nullptr) != 0) break;
    names.emplace_back(name, len);
  }
  RegCloseKey(k);
  return names;
}

}  // namespace

const char* const NTSHARES_NOTE_KEY =
    "System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\SharesBeingRecreated";

int NtShareRecreate(const NtShare* share) {
  if (!share || !share->name) return W_EINVAL;
  const std::string name = narrow(share->name);
  {
    // Step 1: the definition as the store holds it now, its note, and the
    // delete, in one transaction.
    winsim::RegTransaction txn;
    Definition d;
    LONG rc = read_definition(winsim::SHARES_KEY, winsim::SHARES_SECURITY_KEY, name, &d);
    // Deleted since the list was loaded: it stays deleted.
    if (rc == ERROR_FILE_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    // A share that cannot be parsed is left alone rather than deleted.
    WideShare w(d);
    SHARE_INFO_2 info;
    int parsed = NtShareParse(&w.share, &info);
    if (parsed != 0) return parsed;
    // Another program gave it another folder since the list was loaded (it
    // deleted it and added it again): it was chosen for a folder it no
    // longer has, and is not this re-creation's.
    const WCHAR* loaded = NtShareFindKey(share->value, u"Path=");
    if (!loaded || std::u16string_view(loaded) != std::u16string_view(info.shi2_path)) return 0;
    // (A note of the name can only be one a restore has not reached yet:
    // this one replaces it.) The delete takes the share off the network and
    // out of the store; its definition goes back into the store at once, so
    // the server service still holds it while the share is re-created.
    rc = remove_definition(NTSHARES_NOTE_KEY, kNoteSecurity.c_str(), name);
    if (rc == 0) rc = write_definition(NTSHARES_NOTE_KEY, kNoteSecurity.c_str(), d);
    if (rc == 0) rc = static_cast<LONG>(NetShareDel(nullptr, w.share.name, 0));
    if (rc == 0) rc = write_definition(winsim::SHARES_KEY, winsim::SHARES_SECURITY_KEY, d);
    if (rc == 0) rc = txn.commit();
    if (rc != 0) return rc;
  }
  // Step 2.
  return add_noted(name);
}

namespace {

// Whether a share's path lies on what the mount point attaches: anywhere on
// the drive for a drive letter, the folder itself or below it for a folder.
// Folders compare in their canonical form, as every mount-point lookup does,
// so any spelling of the folder counts and "C:\Mnt\ab" is not in "C:\Mnt\a";
// a share's path may separate its names with forward slashes.
bool share_on_mount_point(const WCHAR* path, const WCHAR* mount_point) {
  if (winsim::mount_point_is_drive_root(narrow(mount_point)))
    return path[0] && fold(path[0]) == fold(mount_point[0]) && path[1] == u':';
  std::string share = narrow(path);
  std::replace(share.begin(), share.end(), '/', '\\');
  return winsim::mount_point_contains(narrow(mount_point), share);
}

}  // namespace

int NtSharesRefreshPath(const WCHAR* mount_point, list_t* list) {
  if (!mount_point || !list) return W_EINVAL;
  int result = 0;
  for (list_node_t* n = list->first; n; n = n->next) {
    auto* share = static_cast<NtShare*>(n->object);
    if (!share) continue;
    const WCHAR* path = NtShareFindKey(share->value, u"Path=");
    if (!path || !share_on_mount_point(path, mount_point)) continue;
    int rc = NtShareRecreate(share);
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}

int NtSharesRefresh(const char* name, const char* mount_point) {
  (void)name;
  // The shares that refreshes killed between their two steps left off the
  // network. They may lie anywhere: one that cannot be published again (its
  // folder is not there now) keeps its definition for the server service's
  // next start, and is no failure of this mount; the shares of this mount
  // point are re-created below, and report their own failures.
  for (const std::string& noted : noted_names()) (void)add_noted(noted);
  list_t list;
  list_init(&list);
  int rc = NtSharesLoad(&list);
  if (rc == 0) {
    std::string mp(mount_point ? mount_point : "", mount_point ? strnlen(mount_point, kMountPointChars) : 0);
    std::u16string wide = winsim::utf16_from_utf8(mp);
    rc = NtSharesRefreshPath(wide.c_str(), &list);
  }
  NtSharesFree(&list);
  return rc;
}
