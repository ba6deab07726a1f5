// Registry value helpers: one value read or written in one call.
//
// A root selector picks the predefined key (0 HKEY_LOCAL_MACHINE, 1
// HKEY_CURRENT_USER, 2 HKEY_USERS; anything else is refused with 22). Every
// call opens and closes its own key handle. Results: 0, 22 for a bad root
// selector (or an empty key path where a key would be removed), 8 when an
// enumeration record cannot be allocated, 111 when a name does not fit the
// caller's buffer, otherwise the registry's own error (2 missing key or
// value, 234 value larger than the buffer, 259 end of an enumeration).
//
// Registry values are outside input: readers never write beyond the given
// size, a number shorter than its width is zero-extended and texts come back
// terminated inside the buffer. The stored type is not checked (the client
// driver and the other tools read these values by size alone, so a value
// they accept is accepted here too). No shared state, no lock; an
// enumeration belongs to its caller until RegEnumClose.
#pragma once

#include <cstdint>

#include "winsim/registry.h"
#include "winsim/status.h"

// Root selectors.
enum : int { REGROOT_HKLM = 0, REGROOT_HKCU = 1, REGROOT_HKU = 2 };

// The predefined key of a selector, or null.
HKEY RegRootKey(int selector);

// Creates the key when missing (full access, non-volatile) and sets the value.
int RegWriteValue(int root, const char* key, const char* name, DWORD type, DWORD size,
                  const void* data);
// Reads at most size bytes of the value; the stored type is reported in *type
// (may be null) and not checked; *got (may be null) receives the bytes read.
int RegReadValue(int root, const char* key, const char* name, DWORD* type, DWORD size,
                 void* data, DWORD* got = nullptr);

int RegWriteDword(int root, const char* key, const char* name, DWORD value);
// At most 4 bytes, zero-extended; *value is set only on success.
int RegReadDword(int root, const char* key, const char* name, DWORD* value);
int RegWriteBinary(int root, const char* key, const char* name, DWORD size, const void* data);
// At most size bytes.
int RegReadBinary(int root, const char* key, const char* name, DWORD size, void* data);
// REG_SZ with its terminator.
int RegWriteString(int root, const char* key, const char* name, const char* text);
// At most size bytes, terminated inside the buffer (234 when it does not fit
// with its terminator).
int RegReadString(int root, const char* key, const char* name, DWORD size, char* buffer);

// With a name: deletes that value. Without: deletes the key with everything
// under it. A missing key or value is success.
int RegDeleteTree(int root, const char* key, const char* name);

// Entry kinds of an enumeration.
enum : int { REGENUM_NONE = 0, REGENUM_SUBKEY = 1, REGENUM_VALUE = 2 };

// An enumeration: a key's subkeys first, then its values.
struct RegEnum {
  HKEY key;
  DWORD index;
  int phase;  // 0 subkeys, 1 values
};

// Opens the key for reading and returns its first entry. On failure the
// enumeration is none, the name empty and the kind 0.
int RegEnumOpen(RegEnum** out, int root, const char* key, DWORD name_size, char* name,
                int* kind);
// The next entry (kind 1 a subkey, 2 a value); 259 after the last. A name of
// name_size - 1 characters or more is refused with 111 and passed over: the
// next call gives the entry after it.
int RegEnumNext(RegEnum* e, DWORD name_size, char* name, int* kind);
// Closes the key, frees the record and clears the caller's pointer.
void RegEnumClose(RegEnum** e);

// ---- The same on an open key (used by the Fstab store) ----

// At most 4 (8) bytes, zero-extended.
int RegKeyReadDword(HKEY key, const char* name, DWORD* value);
int RegKeyReadQword(HKEY key, const char* name, uint64_t* value);
// Terminated inside size bytes.
int RegKeyReadString(HKEY key, const char* name, DWORD size, char* buffer);
// At most size bytes; the rest of data is zeroed.
int RegKeyReadBinary(HKEY key, const char* name, DWORD size, void* data);
int RegKeyWriteDword(HKEY key, const char* name, DWORD value);
int RegKeyWriteQword(HKEY key, const char* name, uint64_t value);
int RegKeyWriteString(HKEY key, const char* name, const char* text);
int RegKeyWriteBinary(HKEY key, const char* name, DWORD size, const void* data);
// Deletes a value; a missing one is success.
int RegKeyDeleteValue(HKEY key, const char* name);
