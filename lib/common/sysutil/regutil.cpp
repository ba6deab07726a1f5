// Registry value helpers under HKEY_LOCAL_MACHINE and the build stamp.
//
// Each helper opens its key, does one thing and closes it again; nothing is
// cached. Text values are always handed back terminated inside the caller's
// buffer, whatever the stored data looks like.
#include <algorithm>
#include <cstring>

#include "common/startup/root.h"
#include "common/sysutil/sysutil.h"
#include "winsim/registry.h"
#include "winsim/status.h"

const char XRFS_REVISION_TEXT[] = "4.0.1.1b16455";
const char XRFS_BUILD_DATE_TEXT[] = __DATE__;

namespace {

bool is_text_type(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

int read_failed(DWORD size, void* buffer) {
  if (buffer) memset(buffer, 0, std::min<DWORD>(size, 4));
  return -1;
}

}  // namespace

int reg_read_value(const char* key, const char* name, DWORD type, DWORD size, void* buffer) {
  if (!key || !buffer) return read_failed(size, buffer);
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
    return read_failed(size, buffer);
  DWORD stored_type = REG_NONE;
  DWORD got = size;
  LONG rc = RegQueryValueExA(h, name, nullptr, &stored_type, static_cast<BYTE*>(buffer), &got);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || got > size) return read_failed(size, buffer);
  // A text asked for is a text stored: the bytes of a number or a binary
  // value would read as some other text.
  if (is_text_type(type) && !is_text_type(stored_type)) return read_failed(size, buffer);
  if (is_text_type(type) || is_text_type(stored_type)) {
    // Terminate inside the buffer. A text that fills the buffer without its
    // terminator does not fit: handing it back cut would give a wrong name.
    char* text = static_cast<char*>(buffer);
    if (got == 0 || text[got - 1] != '\0') {
      if (got >= size) return read_failed(size, buffer);
      text[got] = '\0';
    }
  }
  return static_cast<int>(got);
}

LONG reg_write_value(const char* key, const char* name, DWORD type, DWORD size, const void* data) {
  if (!key) return ERROR_INVALID_PARAMETER;
  HKEY h = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &h, &disposition);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(h);
  return rc;
}

int reg_read_string(const char* key, const char* name, char* buffer) {
  return reg_read_value(key, name, REG_SZ, REG_STRING_SIZE, buffer) < 0 ? -1 : 0;
}

LONG reg_stamp_version() {
  HKEY h = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, KEY_SET_VALUE, &h);
  if (rc != ERROR_SUCCESS) return rc;
  // Both values or neither.
  winsim::RegTransaction tx;
  rc = RegSetValueExA(h, "XrfsRevision", 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(XRFS_REVISION_TEXT),
                      sizeof XRFS_REVISION_TEXT);
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExA(h, "XrfsCreationDate", 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(XRFS_BUILD_DATE_TEXT),
                        sizeof XRFS_BUILD_DATE_TEXT);
  if (rc == ERROR_SUCCESS) rc = tx.commit();
  RegCloseKey(h);
  return rc;
}
