// System utilities shared by every subsystem: registry values under
// HKEY_LOCAL_MACHINE, the build stamp, device and file-system control
// requests, the file system's own stat and set-attribute controls with a
// fall-back to the runtime's stat, the Windows-error/errno tables, POSIX-style
// directory streams, copying a folder tree, and ending a console program.
//
// Status numbers: errno values here are in the Windows C runtime's numbering
// (winsim/status.h, W_E*); registry and copy results are Win32 numbers.
// Ownership: a directory stream belongs to its caller until dir_close; the
// entry dir_read returns lives inside the stream and is overwritten by the
// next read. No routine keeps shared state or a lock of its own (the registry
// and control-request stand-ins guard their own state); a directory stream
// belongs to one thread at a time. Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/fsctl.h"
#include "winsim/types.h"

// ---- Registry (every key is below HKEY_LOCAL_MACHINE) ----

// Size of the buffer reg_read_string fills.
constexpr DWORD REG_STRING_SIZE = 256;

// The revision text compiled into the library (version and build number).
extern const char XRFS_REVISION_TEXT[];  // "4.0.1.1b16455"
// The build date text, "Mmm dd yyyy" as the compiler writes it.
extern const char XRFS_BUILD_DATE_TEXT[];

// Reads a value into buffer (size bytes). Returns the number of bytes read,
// or -1 when the key or value is missing or the value does not fit; the first
// min(size, 4) bytes are then zero. type is the type the caller expects: a
// text type (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) reads only a value stored
// as text, else -1. A text value is always terminated inside the buffer: a
// text stored without its terminator gets one after its data, and one that
// leaves no room for it does not fit.
int reg_read_value(const char* key, const char* name, DWORD type, DWORD size, void* buffer);

// Writes a value, creating the key (non-volatile) when it is missing.
// Returns 0 or the Win32 error.
LONG reg_write_value(const char* key, const char* name, DWORD type, DWORD size, const void* data);

// Reads a text value into a buffer of REG_STRING_SIZE bytes: 0 or -1.
int reg_read_string(const char* key, const char* name, char* buffer);

// Writes XrfsRevision and XrfsCreationDate (REG_SZ, terminator included) into
// the existing product key; the key is not created. Returns 0 or the Win32
// error (ERROR_FILE_NOT_FOUND without the key, and then nothing is written).
LONG reg_stamp_version();

// ---- Device and file-system control ----

// The file system's own controls. Their buffer size is bits 16..30 of the
// code; the one buffer carries input and output.
constexpr DWORD FSCTL_XRFS_STAT = 0x80502d38u;     // 80-byte stat record
constexpr DWORD FSCTL_XRFS_SETATTR = 0x80602d3cu;  // 96-byte set-attribute record
constexpr DWORD fs_ioctl_size(DWORD code) { return (code >> 16) & 0x7fffu; }

// The file system's 80-byte stat record. At the driver interface it is 80
// little-endian bytes at the offsets given here (stat_record_decode/encode).
struct stat_record_t {
  uint64_t dev;      // 0  (the runtime fall-back fills bytes 0..3 only)
  uint64_t ino;      // 8
  uint32_t mode;     // 16 type bits 0xF000: 0x4000 folder, 0x8000 file
  uint32_t nlink;    // 20
  uint32_t uid;      // 24
  uint32_t gid;      // 28
  uint32_t rdev;     // 32
  uint32_t pad36;    // 36 zero in the fall-back
  uint64_t size;     // 40
  int64_t atime;     // 48 seconds
  int64_t mtime;     // 56
  int64_t ctime;     // 64
  uint8_t spare[8];  // 72 not filled by the fall-back
};
using fs_stat_rec_t = stat_record_t;
constexpr size_t STAT_RECORD_SIZE = 80;
static_assert(sizeof(stat_record_t) == STAT_RECORD_SIZE);
static_assert(offsetof(stat_record_t, mode) == 16 && offsetof(stat_record_t, rdev) == 32);
static_assert(offsetof(stat_record_t, size) == 40 && offsetof(stat_record_t, ctime) == 64);
static_assert(offsetof(stat_record_t, spare) == 72);
static_assert(fs_ioctl_size(FSCTL_XRFS_STAT) == STAT_RECORD_SIZE);

void stat_record_decode(const uint8_t bytes[STAT_RECORD_SIZE], stat_record_t* rec);
void stat_record_encode(const stat_record_t& rec, uint8_t bytes[STAT_RECORD_SIZE]);

// The 96-byte set-attribute record: zero but for a u32 mask and the values
// it selects (mask bit 1: u32 at 44; bits 2 and 4: u32 at 48 and 52).
constexpr size_t SETATTR_RECORD_SIZE = 96;
constexpr size_t SETATTR_MASK_OFF = 40;
constexpr size_t SETATTR_VALUE1_OFF = 44;
constexpr size_t SETATTR_VALUE2_OFF = 48;
constexpr size_t SETATTR_VALUE4_OFF = 52;
static_assert(fs_ioctl_size(FSCTL_XRFS_SETATTR) == SETATTR_RECORD_SIZE);

// 0, or -1 with errno set from the Win32 error through win32_to_errno.
int dev_ioctl(winsim::CtlHandle handle, DWORD code, void* buffer, DWORD size);
// The buffer size comes from the code.
int fs_ioctl(winsim::CtlHandle handle, DWORD code, void* buffer);
// On the handle behind a runtime descriptor; -1 (errno 22) when there is none.
int fd_ioctl(int fd, DWORD code, void* buffer);

// Fills rec through the file system's stat control, else from the runtime's
// stat. 0, or -1 with errno set (2 when the path does not exist).
int fs_stat(const char* path, stat_record_t* rec);
int fs_fstat(int fd, stat_record_t* rec);

// Set-attribute control on a path: 0, -1 (control failed, errno set) or 3
// (the path does not open). pair: mask 6 with the two values; single: mask 1.
int fs_setattr_pair(const char* path, uint32_t first, uint32_t second);
int fs_setattr_single(const char* path, uint32_t value);

// ---- Error tables ----

// Win32 error -> errno (Windows runtime numbering).
int win32_to_errno(int code);
// errno (Windows runtime numbering, or 10060 for a time-out) -> Win32 error.
int errno_to_win32(int code);

// ---- Directory streams ----
// errno is cleared on entry and set on failure.

constexpr size_t DIR_NAME_SIZE = 260;

struct dir_entry_t {
  char name[DIR_NAME_SIZE];  // terminated
  uint32_t name_len;
};

struct dir_stream_t {
  uint32_t tag;          // DIR_STREAM_TAG while the stream is open
  char* pattern;         // the folder, "\" unless it ends in "/" or "\", then "*"
  char* host_dir;        // the folder's host path
  void* search;          // the open search, null when none
  long position;         // 0 before the first entry, entries read, -1 after the end
  dir_entry_t entry;     // the current entry
};
constexpr uint32_t DIR_STREAM_TAG = 0x44495253u;  // 'DIRS'

// Null with errno 14 (null path), 20 (empty path, not a folder), the stat
// error, or 12 (no memory).
dir_stream_t* dir_open(const char* path);
// The next entry ("." and ".." included) or null at the end; errno 14 for a
// null stream, 22 for one that is not an open stream.
dir_entry_t* dir_read(dir_stream_t* stream);
// 0, or -1 with errno 14 (null), 22 (not an open stream) or the error of
// closing the search (the stream is released in every case but the first two).
int dir_close(dir_stream_t* stream);
// Closes any search; the next read starts from the first entry.
void dir_rewind(dir_stream_t* stream);
// The position, or -1 (errno 14 for a null stream).
long dir_tell(dir_stream_t* stream);
// -1 ends the stream; 0 or more re-reads from the start up to that position.
// Returns 0, or -1 when the stream ends first (position -1) or with errno
// 14 (null stream) or 22 (position below -1, not an open stream).
int dir_seek(dir_stream_t* stream, long position);

// ---- Files and programs ----

// Copies the folder source into target: creates target and target\<name of
// source>, then copies files (overwriting) and sub-folders into it. The name is
// that of the folder the source path leads to, "." and ".." parts read as the
// path translation reads them ("a\b\.." is "a", "a\." and "a\" are "a"); a
// source that ends in no name of its own (a root, ".") is refused with 123, and
// one whose new folder would be the source itself or lie inside it with 87,
// before anything is made. Every name found in a folder is copied as the bytes
// it is (a backslash in it is part of the name). Symbolic links are recreated
// as links, never followed, on either side: a folder the copy makes or enters
// in the target (target itself included) must be a real folder, and a name
// there held by a file, a link or anything else fails the copy with 183; other
// special files are skipped; files that vanish meanwhile are skipped. Returns 0
// or the Win32 error: 206 when a path would not fit in 260 characters, 8 when
// the work area cannot be allocated.
int copy_tree(const char* target, const char* source);
constexpr size_t COPY_TREE_PATH_SIZE = 260;

// Prints "Program has exited with status (%d)\n" on standard error for a
// non-zero status, flushes both streams, waits for return when asked, and
// exits with the status (through winsim::process_exit: a shell never reads a
// failure as 0).
[[noreturn]] void program_exit(int status, int wait);
// Flushes standard output, prompts on standard error, reads one character.
void wait_for_return();
