// The DLAN part of a file system's Fstab subkey: the ProxyGlobal values and
// one Nics subkey per configured NIC.
#include <strings.h>

#include <cstring>
#include <string>

#include "common/net/peeraddr.h"
#include "mountcfg/fstab.h"
#include "mountcfg/fstab_private.h"
#include "mountcfg/regval.h"
#include "winsim/status.h"

namespace {

const char* const kAddrValue = "In46Addr0";
const char* const kAddrTextValue = "DbgIn46AddrStr0";

struct GlobalField {
  const char* name;
  uint32_t DlanBlock::*field;
  uint32_t def;
};
const GlobalField kGlobals[] = {
    {"Windowsize", &DlanBlock::Windowsize, 64},   {"Sbufsize", &DlanBlock::Sbufsize, 256},
    {"Sbufcount", &DlanBlock::Sbufcount, 16},     {"Lbufcount", &DlanBlock::Lbufcount, 8},
    {"Ndmons", &DlanBlock::Ndmons, 8},             {"XferTimeout", &DlanBlock::XferTimeout, 200},
    {"ConnectTimeout", &DlanBlock::ConnectTimeout, 60},
};

// A NIC block's name as a text (the field need not be terminated).
std::string nic_name(const DlanBlock& b) { return std::string(b.name, strnlen(b.name, sizeof b.name)); }

int open_subkey(const MntArgs* r, REGSAM sam, HKEY* out) {
  size_t n = strnlen(r->fstab_key, sizeof r->fstab_key);
  if (n == 0 || n >= sizeof r->fstab_key) return W_EINVAL;
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, fstab_subkey_path(r->fstab_key).c_str(), 0, sam, out);
}

}  // namespace

int fstab_read_proxy_global(HKEY subkey, MntArgs* r) {
  HKEY g = nullptr;
  LONG rc = RegOpenKeyExA(subkey, FSTAB_SUBKEY_PROXYGLOBAL, 0, KEY_READ, &g);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
  for (const GlobalField& f : kGlobals) {
    DWORD v = f.def;
    int st = g ? RegKeyReadDword(g, f.name, &v) : ERROR_FILE_NOT_FOUND;
    if (st == ERROR_FILE_NOT_FOUND) {
      v = f.def;
    } else if (st != 0) {
      RegCloseKey(g);
      return st;
    }
    r->dlan_global.*f.field = v;
  }
  if (g) RegCloseKey(g);
  return 0;
}

int fstab_read_dlan(HKEY subkey, MntArgs* r) {
  int rc = fstab_read_proxy_global(subkey, r);
  if (rc != 0) return rc;
  uint32_t count = 0;
  HKEY nics = nullptr;
  LONG st = RegOpenKeyExA(subkey, FSTAB_SUBKEY_NICS, 0, KEY_READ, &nics);
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
  // Only subkeys are NICs; a stray value under Nics is not one.
  for (DWORD index = 0; nics; ++index) {
    char name[64];
    DWORD len = sizeof name;
    st = RegEnumKeyExA(nics, index, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st == ERROR_MORE_DATA) st = ERROR_BUFFER_OVERFLOW;
    if (st == ERROR_SUCCESS && count >= MNT_MAX_NICS) st = ERROR_BUFFER_OVERFLOW;
    if (st != ERROR_SUCCESS) {
      RegCloseKey(nics);
      return st;
    }
    DlanBlock& b = r->nics[count];
    // A NIC is named by its subkey: a name the block cannot hold whole is
    // refused, since cut it would name another subkey, and the next write
    // would replace this one with it.
    size_t n = strnlen(name, sizeof name);
    if (n >= sizeof b.name) {
      RegCloseKey(nics);
      return ERROR_BUFFER_OVERFLOW;
    }
    memset(&b, 0, sizeof b);
    memcpy(b.name, name, n);
    HKEY nic = nullptr;
    st = RegOpenKeyExA(nics, name, 0, KEY_READ, &nic);
    if (st == ERROR_SUCCESS) {
      st = RegKeyReadBinary(nic, kAddrValue, sizeof b.addr, b.addr);
      RegCloseKey(nic);
    }
    if (st == ERROR_FILE_NOT_FOUND) {
      memset(b.addr, 0, sizeof b.addr);
      b.flags |= DLAN_NIC_NO_ADDRESS;
    } else if (st != ERROR_SUCCESS) {
      RegCloseKey(nics);
      return st;
    }
    b.flags |= DLAN_NIC_PRESENT;
    for (const GlobalField& f : kGlobals) b.*f.field = r->dlan_global.*f.field;
    ++count;
  }
  if (nics) RegCloseKey(nics);
  r->numnicargs = count;
  r->nic_array = count ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&r->nics[0])) : 0;
  return 0;
}

int fstab_write_proxy_global(HKEY subkey, const MntArgs* r) {
  HKEY g = nullptr;
  LONG rc = RegCreateKeyExA(subkey, FSTAB_SUBKEY_PROXYGLOBAL, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &g, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  int st = 0;
  for (const GlobalField& f : kGlobals) {
    st = RegKeyWriteDword(g, f.name, r->dlan_global.*f.field);
    if (st != 0) break;
  }
  RegCloseKey(g);
  return st;
}

namespace {
// Whether the NIC blocks are what the Nics subkey can keep and give back
// as the mount passes them: the first numnicargs blocks, each marked
// present, no block after them marked, each under a name of one key (1 to
// 15 characters, no backslash, slash or control character), no two alike
// (key names ignore case). A read gives back one block a subkey.
bool nics_storable(const MntArgs* r) {
  if (r->numnicargs > MNT_MAX_NICS) return false;
  for (size_t i = 0; i < MNT_MAX_NICS; ++i) {
    const DlanBlock& b = r->nics[i];
    bool counted = i < r->numnicargs;
    if (counted != ((b.flags & DLAN_NIC_PRESENT) != 0)) return false;
    if (!counted) continue;
    size_t n = strnlen(b.name, sizeof b.name);
    if (n == 0 || n == sizeof b.name) return false;
    for (size_t c = 0; c < n; ++c) {
      unsigned char ch = static_cast<unsigned char>(b.name[c]);
      if (ch < 0x20 || ch == 0x7F || ch == '\\' || ch == '/') return false;
    }
    for (size_t j = 0; j < i; ++j)
      if ((r->nics[j].flags & DLAN_NIC_PRESENT) &&
          strncasecmp(r->nics[j].name, b.name, sizeof b.name) == 0)
        return false;
  }
  return true;
}
}  // namespace

int fstab_write_nics(HKEY subkey, const MntArgs* r) {
  if (!nics_storable(r)) return W_EINVAL;
  HKEY nics = nullptr;
  LONG rc = RegCreateKeyExA(subkey, FSTAB_SUBKEY_NICS, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &nics, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  auto present = [r](const char* name) {
    for (const DlanBlock& b : r->nics)
      if ((b.flags & DLAN_NIC_PRESENT) && strncmp(b.name, name, sizeof b.name) == 0) return true;
    return false;
  };
  // Drop the NICs no longer configured; a deleted subkey shifts the rest down.
  int st = 0;
  for (DWORD index = 0;;) {
    char name[256];
    DWORD len = sizeof name;
    rc = RegEnumKeyExA(nics, index, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      st = rc;
      break;
    }
    if (present(name)) {
      ++index;
      continue;
    }
    rc = winsim::reg_delete_tree(nics, name);
    if (rc != ERROR_SUCCESS) {
      st = rc;
      break;
    }
  }
  for (size_t i = 0; st == 0 && i < MNT_MAX_NICS; ++i) {
    const DlanBlock& b = r->nics[i];
    if (!(b.flags & DLAN_NIC_PRESENT)) continue;
    HKEY nic = nullptr;
    rc = RegCreateKeyExA(nics, nic_name(b).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, &nic, nullptr);
    if (rc != ERROR_SUCCESS) {
      st = rc;
      break;
    }
    if (b.flags & DLAN_NIC_NO_ADDRESS) {
      st = RegKeyDeleteValue(nic, kAddrValue);
      if (st == 0) st = RegKeyDeleteValue(nic, kAddrTextValue);
    } else {
      peer_addr_t a;
      memcpy(a.bytes, b.addr, sizeof a.bytes);
      char text[ADDR_TEXT_SIZE];
      addr_to_text(&a, text);
      st = RegKeyWriteBinary(nic, kAddrValue, sizeof b.addr, b.addr);
      if (st == 0) st = RegKeyWriteString(nic, kAddrTextValue, text);
    }
    RegCloseKey(nic);
  }
  RegCloseKey(nics);
  return st;
}

int fstab_write_dlan(HKEY subkey, const MntArgs* r) {
  int rc = fstab_write_proxy_global(subkey, r);
  return rc != 0 ? rc : fstab_write_nics(subkey, r);
}

// ---- Public forms, for the subkey named by the record's fstab_key ----

namespace {
// The DLAN part read from one state of the store (one registry transaction),
// so a writer's replacement of the subkey comes before or after it.
int with_subkey_for_read(MntArgs* r, int (*fn)(HKEY, MntArgs*)) {
  if (!r) return W_EINVAL;
  winsim::RegTransaction txn;
  HKEY k = nullptr;
  int rc = open_subkey(r, KEY_READ, &k);
  if (rc != 0) return rc;
  rc = fn(k, r);
  RegCloseKey(k);
  return rc;
}
}  // namespace

int FstabReadDlan(MntArgs* r) { return with_subkey_for_read(r, fstab_read_dlan); }

int FstabReadProxyGlobal(MntArgs* r) { return with_subkey_for_read(r, fstab_read_proxy_global); }

namespace {
// The DLAN part goes only into the subkey that holds this file system's
// record: a record read before its drive letter passed to another file
// system (183) changes nothing of that one. The test and the writes are one
// registry transaction.
template <typename Fn>
int with_subkey_for_write(const MntArgs* r, Fn fn) {
  if (!r) return W_EINVAL;
  winsim::RegTransaction txn;
  HKEY k = nullptr;
  int rc = open_subkey(r, KEY_ALL_ACCESS, &k);
  if (rc != 0) return rc;
  rc = fstab_subkey_owner_check(fstab_subkey_path(r->fstab_key), r);
  if (rc == 0) rc = fn(k, r);
  RegCloseKey(k);
  // What was written before a failure stays written, as it always did.
  LONG committed = txn.commit();
  return rc != 0 ? rc : committed;
}
}  // namespace

int FstabWriteDlan(const MntArgs* r) { return with_subkey_for_write(r, fstab_write_dlan); }
int FstabWriteProxyGlobal(const MntArgs* r) {
  return with_subkey_for_write(r, fstab_write_proxy_global);
}
int FstabWriteNics(const MntArgs* r) { return with_subkey_for_write(r, fstab_write_nics); }
