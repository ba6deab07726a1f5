// Shared by the mount configuration tests: a fresh host store per test, and
// small helpers to look at the registry and the host's files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fresh_host.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace mount_test {

// One registry value as stored.
struct StoredValue {
  // The raw type and bytes are compared whole by the defaulted equality, so a value rewritten with
  // the same text but another type counts as changed.
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  bool operator==(const StoredValue&) const = default;
  // Reads the bytes as a little-endian 32-bit number, lowest byte first; data of any length other
  // than four gives a fixed sentinel instead of zero, so a test expecting 0 is not passed by a
  // missing or malformed value.
  DWORD dword() const {
    return data.size() == 4 ? data[0] | (data[1] << 8) | (data[2] << 16) | (DWORD{data[3]} << 24)
                            : 0xDEADBEEF;
  }
  std::string text() const {
    std::string s(data.begin(), data.end());
    // Only one trailing NUL is dropped, the one set_sz stores; embedded NULs of a multi-string
    // stay in the result.
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
};

class MountTest : public xrfs_test::FreshHostTest {
 protected:
  // Values of an HKLM key by name; empty when the key is missing.
  static std::map<std::string, StoredValue> values_of(const std::string& key) {
    std::map<std::string, StoredValue> out;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
    // Values are enumerated by index until any call fails, which also ends the walk early on a
    // name over 256 bytes or data over 1024 bytes; len and size are reset each round because the
    // call overwrites them.
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD len = sizeof name;
      BYTE data[1024];
      DWORD size = sizeof data;
      DWORD type = 0;
      if (RegEnumValueA(k, i, name, &len, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
      // A repeated name overwrites the earlier entry, so the map holds one value per name.
      out[name] = StoredValue{type, std::vector<BYTE>(data, data + size)};
    }
    RegCloseKey(k);
    return out;
  }
  static std::vector<std::string> subkeys_of(const std::string& key) {
    std::vector<std::string> out;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD len = sizeof name;
      if (RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      out.emplace_back(name);
    }
    RegCloseKey(k);
    return out;
  }
  static bool key_exists(const std::string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  static void set_value(const std::string& key, const char* name, DWORD type, const void* data,
                        DWORD size) {
    HKEY k = nullptr;
    // A failing ASSERT here returns from this helper only; the calling test goes on, so a missing
    // value shows up in its later checks.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void set_dword(const std::string& key, const char* name, DWORD v) {
    set_value(key, name, REG_DWORD, &v, 4);
  }
  static void set_sz(const std::string& key, const char* name, const std::string& text) {
    // The size counts the terminating NUL, which StoredValue::text strips again.
    set_value(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }

  // Host files for a system path.
  static std::string host(const std::string& system_path) { return winsim::host_path(system_path); }
  static void write_file(const std::string& system_path, const std::string& bytes) {
    std::string h = host(system_path);
    // Missing parent folders are made first; the stream then truncates any existing file.
    std::filesystem::create_directories(std::filesystem::path(h).parent_path());
    std::ofstream(h, std::ios::binary) << bytes;
  }
  static std::string read_file(const std::string& system_path) {
    std::ifstream in(host(system_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void make_dir(const std::string& system_path) {
    std::filesystem::create_directories(host(system_path));
  }
  // Every entry under a host folder, links not followed: "path|kind", so a
  // test can tell that nothing was made, removed or replaced there.
  static std::set<std::string> tree(const std::string& host_folder) {
    std::set<std::string> out;
    std::error_code ec;
    // The error_code form gives an empty set for a missing folder instead of throwing, and stops
    // at the first error during the walk.
    for (auto it = std::filesystem::recursive_directory_iterator(host_folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The link test comes first, so a link to a folder is listed as "link" and its target is not
      // walked; for example the scratch folder's dead link appears as "dead|link".
      const char* kind = it->is_symlink() ? "link" : it->is_directory() ? "dir" : "file";
      out.insert(it->path().lexically_relative(host_folder).string() + "|" + kind);
    }
    return out;
  }
};

}  // namespace mount_test
