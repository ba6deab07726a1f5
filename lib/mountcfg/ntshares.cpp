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

int NtShareRecreate(const NtShare* share) {
  SHARE_INFO_2 info;
  // A share that cannot be parsed is left alone rather than deleted.
  int rc = NtShareParse(share, &info);
  if (rc != 0) return rc;
  // The descriptor is read before the delete, which drops it from the store.
  void* sd = nullptr;
  uint32_t sd_size = 0;
  bool valid = NtShareReadSecurity(share->name, &sd, &sd_size) == 0 &&
               winsim::security_descriptor_size(sd, sd_size) != 0;
  const NET_API_STATUS deleted = NetShareDel(nullptr, share->name, 0);
  if (valid) {
    SHARE_INFO_502 full;
    memset(&full, 0, sizeof full);
    full.shi502_netname = info.shi2_netname;
    full.shi502_type = info.shi2_type;
    full.shi502_remark = info.shi2_remark;
    full.shi502_permissions = info.shi2_permissions;
    full.shi502_max_uses = info.shi2_max_uses;
    full.shi502_current_uses = 0;
    full.shi502_path = info.shi2_path;
    full.shi502_passwd = nullptr;
    full.shi502_reserved = 0;
    full.shi502_security_descriptor = sd;
    rc = static_cast<int>(NetShareAdd(nullptr, 502, reinterpret_cast<BYTE*>(&full), nullptr));
  } else {
    rc = static_cast<int>(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr));
  }
  if (rc == ERROR_FILE_NOT_FOUND) rc = 0;
  // A share that this refresh deleted (or found deleted) and that is there
  // again was re-created by another refresh of the drive, from the same
  // definition: it is refreshed.
  if (rc == static_cast<int>(NERR_DuplicateShare) &&
      (deleted == NERR_Success || deleted == NERR_NetNameNotFound))
    rc = 0;
  if (rc != 0) {
    // Keep the definition: the server service brings the share back from it
    // at its next start.
    std::string name = narrow(share->name);
    std::string value = winsim::utf8_from_utf16(
        std::u16string_view(share->value, share->value_size / 2));
    winsim::RegTransaction txn;
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, winsim::SHARES_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &k, nullptr) == 0) {
      RegSetValueExA(k, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                     static_cast<DWORD>(value.size()));
      RegCloseKey(k);
    }
    if (sd && RegCreateKeyExA(HKEY_LOCAL_MACHINE, winsim::SHARES_SECURITY_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr) == 0) {
      RegSetValueExA(k, name.c_str(), 0, REG_BINARY, static_cast<const BYTE*>(sd), sd_size);
      RegCloseKey(k);
    }
    txn.commit();
  }
  if (sd) XR_FREE(sd);
  return rc;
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
