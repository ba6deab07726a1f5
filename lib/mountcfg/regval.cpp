// Registry value helpers; see regval.h.
#include "mountcfg/regval.h"

#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "winsim/status.h"

namespace {

// Longest key name the registry keeps, terminator included.
constexpr DWORD kKeyNameSize = 256;
// Longest value name, terminator included.
constexpr DWORD kValueNameSize = 16384;

// An unknown selector gives W_EINVAL. A null key opens the root itself through the empty path.
int open_key(int root, const char* key, REGSAM sam, HKEY* out) {
  HKEY base = RegRootKey(root);
  if (!base) return W_EINVAL;
  return RegOpenKeyExA(base, key ? key : "", 0, sam, out);
}

// Reads into a buffer of size bytes; *got receives the stored size.
int query(HKEY key, const char* name, DWORD* type, DWORD size, void* data, DWORD* got) {
  DWORD t = REG_NONE;
  // Goes in as the buffer size and comes back as the stored size. When the value is too large, the
  // registry reports its full size here rather than the bytes it wrote.
  DWORD n = size;
  LONG rc = RegQueryValueExA(key, name, nullptr, &t, static_cast<BYTE*>(data), &n);
  if (rc != ERROR_SUCCESS) return rc;
  if (n > size) return ERROR_MORE_DATA;  // never trust a size beyond the buffer
  if (type) *type = t;
  if (got) *got = n;
  return 0;
}

// A number of at most width bytes, little-endian, whatever the stored type
// (the driver reads these values the same way); a shorter value is
// zero-extended, a longer one refused with 234.
int read_number(HKEY key, const char* name, DWORD width, uint64_t* value) {
  // Zeroed first, so a value shorter than width keeps zero high bytes. For example, 2 stored bytes
  // 34 12 at width 4 read as 0x1234.
  BYTE b[8] = {};
  DWORD got = 0;
  // A value longer than width cannot fit the width-byte buffer and fails with 234. *value is then
  // left untouched.
  int rc = query(key, name, nullptr, width, b, &got);
  if (rc != 0) return rc;
  uint64_t v = 0;
  // Builds the number from the highest byte down: bytes 78 56 34 12 give 0x12345678.
  for (int i = static_cast<int>(width) - 1; i >= 0; --i) v = (v << 8) | b[i];
  *value = v;
  return 0;
}

// Terminates a text read of got bytes inside its size-byte buffer.
int terminate_text(char* buffer, DWORD size, DWORD got) {
  // A terminator anywhere in the bytes read is enough; the text ends there.
  if (memchr(buffer, '\0', got)) return 0;
  // With room after the data, a terminator is added. For example, "hello" read as 5 bytes into an
  // 8-byte buffer gets buffer[5] = 0. A full buffer with no terminator gives 234.
  if (got < size) {
    buffer[got] = '\0';
    return 0;
  }
  return ERROR_MORE_DATA;
}

}  // namespace

HKEY RegRootKey(int selector) {
  switch (selector) {
    case REGROOT_HKLM:
      return HKEY_LOCAL_MACHINE;
    case REGROOT_HKCU:
      return HKEY_CURRENT_USER;
    case REGROOT_HKU:
      return HKEY_USERS;
    default:
      return nullptr;
  }
}

// A null key is treated as the empty path, so the value is set on the root key itself.
int RegWriteValue(int root, const char* key, const char* name, DWORD type, DWORD size,
                  const void* data) {
  HKEY base = RegRootKey(root);
  if (!base) return W_EINVAL;
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExA(base, key ? key : "", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size);
  // The key is closed whether or not the set succeeded.
  RegCloseKey(k);
  return rc;
}

int RegReadValue(int root, const char* key, const char* name, DWORD* type, DWORD size,
                 void* data, DWORD* got) {
  HKEY k = nullptr;
  int rc = open_key(root, key, KEY_QUERY_VALUE, &k);
  if (rc != 0) return rc;
  rc = query(k, name, type, size, data, got);
  RegCloseKey(k);
  return rc;
}

int RegWriteDword(int root, const char* key, const char* name, DWORD value) {
  // The bytes are laid out little-endian whatever the host's order: 0x01020304 is stored as 04 03
  // 02 01.
  BYTE b[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
               static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return RegWriteValue(root, key, name, REG_DWORD, 4, b);
}

int RegReadDword(int root, const char* key, const char* name, DWORD* value) {
  HKEY k = nullptr;
  int rc = open_key(root, key, KEY_QUERY_VALUE, &k);
  if (rc != 0) return rc;
  // Goes through the same zero-extending read as the open-key form.
  rc = RegKeyReadDword(k, name, value);
  RegCloseKey(k);
  return rc;
}

int RegWriteBinary(int root, const char* key, const char* name, DWORD size, const void* data) {
  return RegWriteValue(root, key, name, REG_BINARY, size, data);
}

int RegReadBinary(int root, const char* key, const char* name, DWORD size, void* data) {
  // Unlike RegKeyReadBinary, this leaves the bytes of data after a shorter value as they were.
  return RegReadValue(root, key, name, nullptr, size, data);
}

int RegWriteString(int root, const char* key, const char* name, const char* text) {
  // A null text is stored as the empty string, which is 1 byte.
  if (!text) text = "";
  return RegWriteValue(root, key, name, REG_SZ, static_cast<DWORD>(strlen(text) + 1), text);
}

int RegReadString(int root, const char* key, const char* name, DWORD size, char* buffer) {
  HKEY k = nullptr;
  int rc = open_key(root, key, KEY_QUERY_VALUE, &k);
  if (rc != 0) return rc;
  rc = RegKeyReadString(k, name, size, buffer);
  RegCloseKey(k);
  return rc;
}

int RegDeleteTree(int root, const char* key, const char* name) {
  HKEY base = RegRootKey(root);
  if (!base) return W_EINVAL;
  // Never remove a predefined root itself.
  if (!name && (!key || !*key)) return W_EINVAL;
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(base, key ? key : "", 0, KEY_ALL_ACCESS, &k);
  // A missing key counts as done, so removing twice succeeds.
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS) return rc;
  if (name) {
    rc = RegDeleteValueA(k, name);
    RegCloseKey(k);
    return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
  }
  // Always asks for index 0. Each pass deletes that subkey and the rest shift down, until
  // ERROR_NO_MORE_ITEMS ends the loop.
  for (;;) {
    char sub[kKeyNameSize];
    // The size is in characters, terminator included: 256.
    DWORD len = sizeof sub;
    rc = RegEnumKeyExA(k, 0, sub, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(k);
      return rc;
    }
    // key is non-empty here, since a null or empty key without a name was refused above.
    std::string path = std::string(key) + "\\" + sub;
    // The recursion goes as deep as the subkeys nest. The first failure closes the key and
    // returns, leaving the rest in place.
    rc = RegDeleteTree(root, path.c_str(), nullptr);
    if (rc != 0) {
      RegCloseKey(k);
      return rc;
    }
  }
  RegCloseKey(k);
  // Deleted through its parent only after all its subkeys are gone.
  rc = RegDeleteKeyA(base, key);
  return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
}

// ---- Enumeration ----

namespace {

// Every failure empties the name and sets the kind to none, so the caller never sees a stale
// entry.
int fail_entry(char* name, DWORD name_size, int* kind, int rc) {
  if (name && name_size > 0) name[0] = '\0';
  if (kind) *kind = REGENUM_NONE;
  return rc;
}

}  // namespace

// Walks subkeys first (phase 0), then values (phase 1). index counts within the current phase.
int RegEnumNext(RegEnum* e, DWORD name_size, char* name, int* kind) {
  if (!e || !e->key) return fail_entry(name, name_size, kind, ERROR_INVALID_HANDLE);
  // Sized for the longest value name, so no read fails only because of this buffer.
  std::string buf(kValueNameSize, '\0');
  for (;;) {
    DWORD len = static_cast<DWORD>(buf.size());
    LONG rc;
    if (e->phase == 0) {
      rc = RegEnumKeyExA(e->key, e->index, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      // The end of the subkeys switches to the values from index 0, and the loop reads again.
      if (rc == ERROR_NO_MORE_ITEMS) {
        e->phase = 1;
        e->index = 0;
        continue;
      }
    } else {
      rc = RegEnumValueA(e->key, e->index, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != ERROR_SUCCESS) return fail_entry(name, name_size, kind, rc);
    size_t n = strnlen(buf.data(), buf.size());
    // One character less than the buffer could hold is accepted. With name_size 8, names of up to
    // 6 characters are accepted and a 7-character name gets 111.
    if (!name || name_size == 0 || n >= name_size - 1) {
      // The entry is passed over, so a walk that goes on after the refusal
      // reaches the entries behind it.
      ++e->index;
      return fail_entry(name, name_size, kind, ERROR_BUFFER_OVERFLOW);
    }
    // Copies the terminator with the name.
    memcpy(name, buf.data(), n + 1);
    if (kind) *kind = e->phase == 0 ? REGENUM_SUBKEY : REGENUM_VALUE;
    ++e->index;
    return 0;
  }
}

int RegEnumOpen(RegEnum** out, int root, const char* key, DWORD name_size, char* name,
                int* kind) {
  // Cleared first, so every failure leaves the caller with no enumeration.
  if (out) *out = nullptr;
  if (!out) return fail_entry(name, name_size, kind, W_EINVAL);
  HKEY base = RegRootKey(root);
  if (!base) return fail_entry(name, name_size, kind, W_EINVAL);
  // Allocated through the library hooks; RegEnumClose frees it.
  auto* e = static_cast<RegEnum*>(XR_ALLOC(sizeof(RegEnum)));
  if (!e) return fail_entry(name, name_size, kind, ERROR_NOT_ENOUGH_MEMORY);
  *e = RegEnum{nullptr, 0, 0};
  LONG rc = RegOpenKeyExA(base, key ? key : "", 0, KEY_READ, &e->key);
  if (rc != ERROR_SUCCESS) {
    // Cleared so RegEnumClose does not close a handle that was never opened.
    e->key = nullptr;
    RegEnumClose(&e);
    return fail_entry(name, name_size, kind, rc);
  }
  // The first entry comes back with the open. A key with no subkeys and no values returns 259 and
  // no enumeration.
  int r = RegEnumNext(e, name_size, name, kind);
  if (r != 0) {
    RegEnumClose(&e);
    return r;
  }
  *out = e;
  return 0;
}

// Does nothing on null. The caller's pointer is cleared before anything is released, so a second
// close does nothing.
void RegEnumClose(RegEnum** e) {
  if (!e || !*e) return;
  RegEnum* p = *e;
  *e = nullptr;
  if (p->key) RegCloseKey(p->key);
  XR_FREE(p);
}

// ---- Open-key forms ----

int RegKeyReadDword(HKEY key, const char* name, DWORD* value) {
  uint64_t v = 0;
  int rc = read_number(key, name, 4, &v);
  if (rc == 0 && value) *value = static_cast<DWORD>(v);
  return rc;
}

int RegKeyReadQword(HKEY key, const char* name, uint64_t* value) {
  uint64_t v = 0;
  int rc = read_number(key, name, 8, &v);
  if (rc == 0 && value) *value = v;
  return rc;
}

int RegKeyReadString(HKEY key, const char* name, DWORD size, char* buffer) {
  // A missing or empty buffer gets 234 without reading, since it has no room even for a
  // terminator.
  if (!buffer || size == 0) return ERROR_MORE_DATA;
  DWORD got = 0;
  int rc = query(key, name, nullptr, size, buffer, &got);
  if (rc == 0) rc = terminate_text(buffer, size, got);
  // On any failure the caller gets an empty text, never a partial one.
  if (rc != 0) buffer[0] = '\0';
  return rc;
}

int RegKeyReadBinary(HKEY key, const char* name, DWORD size, void* data) {
  auto* out = static_cast<BYTE*>(data);
  DWORD got = 0;
  int rc = query(key, name, nullptr, size, out, &got);
  // A shorter value leaves no stale bytes behind it.
  if (rc == 0 && got < size) memset(out + got, 0, size - got);
  return rc;
}

int RegKeyWriteDword(HKEY key, const char* name, DWORD value) {
  BYTE b[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
               static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return RegSetValueExA(key, name, 0, REG_DWORD, b, 4);
}

int RegKeyWriteQword(HKEY key, const char* name, uint64_t value) {
  BYTE b[8];
  // Little-endian, lowest byte first: 0x0102030405060708 is stored as 08 07 06 05 04 03 02 01.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<BYTE>(value >> (8 * i));
  return RegSetValueExA(key, name, 0, REG_QWORD, b, 8);
}

int RegKeyWriteString(HKEY key, const char* name, const char* text) {
  if (!text) text = "";
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(strlen(text) + 1));
}

int RegKeyWriteBinary(HKEY key, const char* name, DWORD size, const void* data) {
  return RegSetValueExA(key, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
}

int RegKeyDeleteValue(HKEY key, const char* name) {
  LONG rc = RegDeleteValueA(key, name);
  // A missing value counts as deleted.
  return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
}
