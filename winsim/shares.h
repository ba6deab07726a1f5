// The server service's shares (NetShareAdd, NetShareDel) over its registry
// store.
//
// A share is a value under HKLM
// "SYSTEM\CurrentControlSet\Services\lanmanserver\Shares": the value name is
// the share name, the data a multi-string of "Key=value" entries (CSCFlags,
// MaxUses, Path, Permissions, Remark, Type); its security descriptor, when it
// has one, is a REG_BINARY value of the same name under the "Security"
// subkey. Adding or deleting a share tests for the share and changes those
// values and the live-share volatile table in one host-store transaction, so
// a failed add leaves nothing behind, and of several processes adding (or
// deleting) one share one succeeds and the others get 2118 (2310). Texts are UTF-16 at this interface and UTF-8 in the registry.
// Only the local computer is served (a server name is refused with 87).
// No shared state beyond the host store; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/types.h"

using WCHAR = char16_t;
using NET_API_STATUS = DWORD;

enum : DWORD {
  NERR_Success = 0,
  ERROR_INVALID_LEVEL = 124,
  ERROR_INVALID_SECURITY_DESCR = 1338,
  NERR_UnknownDevDir = 2116,
  NERR_DuplicateShare = 2118,
  NERR_NetNameNotFound = 2310,
  STYPE_DISKTREE = 0,
  SHI_USES_UNLIMITED = 0xFFFFFFFFu,
  SHARE_NETNAME_PARMNUM = 1,
  SHARE_TYPE_PARMNUM = 3,
  SHARE_REMARK_PARMNUM = 4,
  SHARE_PATH_PARMNUM = 9,
  SHARE_FILE_SD_PARMNUM = 501,
};

struct SHARE_INFO_2 {
  WCHAR* shi2_netname;
  DWORD shi2_type;
  WCHAR* shi2_remark;
  DWORD shi2_permissions;
  DWORD shi2_max_uses;
  DWORD shi2_current_uses;
  WCHAR* shi2_path;
  WCHAR* shi2_passwd;
};

struct SHARE_INFO_502 {
  WCHAR* shi502_netname;
  DWORD shi502_type;
  WCHAR* shi502_remark;
  DWORD shi502_permissions;
  DWORD shi502_max_uses;
  DWORD shi502_current_uses;
  WCHAR* shi502_path;
  WCHAR* shi502_passwd;
  DWORD shi502_reserved;
  // Self-relative; read as far as its header's offsets say, as the
  // platform does, so it must be a descriptor the caller checked.
  void* shi502_security_descriptor;
};

// Levels 2 and 502. 2118 when the share exists, 2116 when its path is not an
// existing folder, 87 with *parm_err for a bad field, 1338 for an invalid
// security descriptor.
NET_API_STATUS NetShareAdd(const WCHAR* server, DWORD level, BYTE* buffer, DWORD* parm_err);
// 2310 when there is no such share.
NET_API_STATUS NetShareDel(const WCHAR* server, const WCHAR* netname, DWORD reserved);

namespace winsim {

extern const char* const SHARES_KEY;           // "...\lanmanserver\Shares"
extern const char* const SHARES_SECURITY_KEY;  // "...\lanmanserver\Shares\Security"

// The length of a valid self-relative security descriptor that lies within
// size bytes, or 0 when it is not one.
size_t security_descriptor_size(const void* descriptor, size_t size);

std::u16string utf16_from_utf8(std::string_view text);
std::string utf8_from_utf16(std::u16string_view text);

// One share as the last add made it.
struct LiveShare {
  std::string name, path, remark;
  DWORD type = 0, permissions = 0, max_uses = 0;
  int level = 0;            // 2 or 502
  bool has_security = false;
  int64_t added = 0;        // increases with every add
};
std::vector<LiveShare> live_shares();

}  // namespace winsim
