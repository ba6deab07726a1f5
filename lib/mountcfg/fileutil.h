// File and folder helpers over the system's paths.
//
// A thin layer used by the line database and by the programs: open, close,
// seek, read, write, truncate and map a file through a FileHandle; delete,
// rename, copy and look up files by path; create folders and list them.
// Every path goes through the host-path translation. Results: 0, 2 when
// something does not exist, 7 when it already exists, otherwise a Windows
// error as the system gave it.
//
// Ownership: FileOpen and DirOpen allocate their records; FileClose and
// DirClose free them and clear the caller's pointer. A handle is used by one
// thread at a time; nothing here keeps shared state (but for a test-only
// fault switch, an atomic).
#pragma once

#include <cstdint>

// Open flags.
enum : int {
  FILE_OPEN_READ = 1,       // read only (the usual "1")
  FILE_OPEN_WRITE = 2,      // read and write
  FILE_OPEN_CREATE = 4,     // open, or create when missing
  FILE_OPEN_NEW = 8,        // with FILE_OPEN_CREATE: create a new file only
};

// The helpers' own status numbers beside 0, 2 and the Windows errors.
enum : int {
  FILE_STATUS_NOT_FOUND = 2,
  FILE_STATUS_NO_HANDLE = 4,   // FileClose without a handle
  FILE_STATUS_EXISTS = 7,
  FILE_STATUS_NO_OUT = 11,     // FileOpen without an out argument
  FILE_STATUS_NO_MEMORY = 20,  // a record could not be allocated
};

// Entry kinds of FileInfo.
enum : int { FILE_KIND_FILE = 1, FILE_KIND_DIR = 2 };

// What a lookup or a listing tells of an entry.
struct FileInfo {
  int size;  // bytes, low 32 bits
  int kind;  // FILE_KIND_*
};

// An open file and its mapped views.
struct FileHandle {
  int fd;              // -1 when none
  uint64_t map_size;   // bytes of the file mapping, 0 without one
  int views;           // mapped views
  struct FileView* view_list;  // the views, to unmap them
};

// A folder listing in progress.
struct DirHandle;

void FileHandleInit(FileHandle* handle);
// Opens the file; 11 without out, 20 when the record cannot be allocated, 2
// when the file or its folder does not exist, 7 when a new file was asked for
// and it exists, 5 when the path names no regular file (a folder, a FIFO, a
// device), which is refused without waiting. *out is none on failure.
int FileOpen(const char* path, int flags, FileHandle** out);
// Closes the file and its views, frees the record and clears the caller's
// pointer; 4 when there is no handle.
int FileClose(FileHandle** handle);
int FileSeek(FileHandle* handle, uint32_t offset);
// *size in: bytes wanted; out: bytes read (0 at the end of the file).
int FileRead(FileHandle* handle, void* buffer, int* size);
// *size in: bytes to write; out: bytes written.
int FileWrite(FileHandle* handle, const void* buffer, int* size);
// Flushes the file's data to the disk.
int FileFlush(FileHandle* handle);
// Ends the file at position and leaves the file position there.
int FileTruncate(FileHandle* handle, uint32_t position);
// Maps a view for reading and writing. The first view fixes the mapping's
// size at the file's size; a view beyond it is refused with 5.
int FileMap(FileHandle* handle, uint32_t offset, uint32_t length, void** address);
// Unmaps a view and clears the caller's address.
int FileUnmap(FileHandle* handle, void** address);

int FileDelete(const char* path);
// Renames or moves; the target must not exist (183).
int FileMove(const char* old_path, const char* new_path);
// Renames a finished file over target in one step (the target, when it
// exists, is replaced whole; it is never missing in between).
int FileReplace(const char* new_file, const char* target);
// Copies, replacing an existing target (the target is replaced whole or not
// at all); 5 when the source is no regular file.
int FileCopy(const char* old_path, const char* new_path);
int FileStat(const char* path, FileInfo* info);
// Creates one folder: 2 when its parent does not exist, 7 when it exists.
int DirCreate(const char* path);

// Starts a listing and returns its first entry ("." and ".." come first,
// then the entries in name order, ignoring case). Names are cut to the
// buffer, always terminated.
int DirOpen(const char* path, int name_size, char* name, FileInfo* info, DirHandle** out);
// The next entry; 2 after the last.
int DirNext(DirHandle* handle, int name_size, char* name, FileInfo* info);
void DirClose(DirHandle** handle);

#ifdef XRFS_TESTING
// Makes the next FileWrite or FileFlush fail with code (0 clears it).
void FileFailNextWriteForTests(int code);
#endif
