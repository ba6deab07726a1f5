// Device handles, overlapped requests and events with Windows semantics.
//
// A write a device reports done is on stable storage: image-file LUNs write
// through durable files, and a real block device is opened O_DSYNC (and
// O_DIRECT for a handle opened with FILE_FLAG_NO_BUFFERING).
//
// The disk code opens "\\.\PhysicalDriveN" names and talks to them with
// ReadFile, WriteFile and DeviceIoControl on OVERLAPPED blocks, waiting on
// events. Here the names resolve through the device map (winsim/devmap.h) to
// emulated LUN paths, real block devices or non-disk objects. Windows control
// codes are answered in process; none of them reaches a Linux ioctl except
// through the real-device backend's own mapping (SG_IO, block-size queries).
//
// Overlapped model: a request on a device opened with FILE_FLAG_OVERLAPPED
// either completes at once (TRUE; the block's event is signalled and Internal
// is 0) or pends (FALSE with ERROR_IO_PENDING; Internal is STATUS_PENDING).
// A pending request completes when the virtual clock (winsim/vclock.h) reaches
// its due time, when a test completes it (devmap.h), or never. Waits on an
// event whose requests are still pending advance the virtual clock instead of
// sleeping, so a hung request times out at once.
//
// Handles are small numbers handed out by a process-wide table guarded by one
// mutex; every call may come from any thread. The caller owns each handle it
// opens and closes it with CloseHandle. The last error is thread-local.
#pragma once

#include <cstdint>

#include "winsim/types.h"

using HANDLE = void*;
using ULONG_PTR = uintptr_t;

#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#endif

// The system's overlapped record. Internal holds the request's status
// (STATUS_PENDING while it runs), InternalHigh the bytes transferred.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

enum : DWORD {
  GENERIC_READ = 0x80000000u,
  GENERIC_WRITE = 0x40000000u,
  FILE_SHARE_READ = 0x1,
  FILE_SHARE_WRITE = 0x2,
  CREATE_NEW = 1,
  CREATE_ALWAYS = 2,
  OPEN_EXISTING = 3,
  OPEN_ALWAYS = 4,
  FILE_ATTRIBUTE_SYSTEM = 0x4,
  FILE_ATTRIBUTE_NORMAL = 0x80,
  FILE_FLAG_NO_BUFFERING = 0x20000000u,
  FILE_FLAG_OVERLAPPED = 0x40000000u,
  FILE_BEGIN = 0,
  FILE_CURRENT = 1,
  FILE_END = 2,
  FILE_TYPE_UNKNOWN = 0,
  FILE_TYPE_DISK = 1,
  FILE_TYPE_CHAR = 2,
  FILE_TYPE_PIPE = 3,
  WAIT_OBJECT_0 = 0,
  WAIT_TIMEOUT = 258,
  WAIT_FAILED = 0xFFFFFFFFu,
  INFINITE = 0xFFFFFFFFu,
  STATUS_PENDING = 0x103,
};

// Device control codes answered by the device layer.
enum : DWORD {
  IOCTL_SCSI_GET_ADDRESS = 0x41018,
  IOCTL_SCSI_PASS_THROUGH = 0x4D004,
  IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000,
  IOCTL_DISK_GET_DRIVE_LAYOUT = 0x7400C,
  IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080,
};

// Sizes of the control answers (32-bit layouts, encoded by offset).
enum : DWORD {
  SCSI_ADDRESS_SIZE = 8,          // u32 Length, PortNumber, PathId, TargetId, Lun
  DISK_GEOMETRY_SIZE = 24,        // i64 Cylinders, u32 MediaType, TracksPerCylinder,
                                  // SectorsPerTrack, BytesPerSector
  STORAGE_DEVICE_NUMBER_SIZE = 12,  // u32 DeviceType, DeviceNumber, PartitionNumber
  DRIVE_LAYOUT_HEADER_SIZE = 8,   // u32 PartitionCount, Signature
  PARTITION_INFORMATION_SIZE = 32,  // i64 start, i64 length, u32 hidden, u32 number,
                                    // u8 type, boot, recognized, rewrite
  FILE_DEVICE_DISK = 7,
  FIXED_MEDIA = 12,
};

// Fails with ERROR_FILE_NOT_FOUND for a device name the map does not know.
// Only "\\.\" device names are served here.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
DWORD GetFileType(HANDLE h);
BOOL CloseHandle(HANDLE h);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* new_pos, DWORD method);
BOOL ReadFile(HANDLE h, void* buf, DWORD len, DWORD* done, OVERLAPPED* ov);
BOOL WriteFile(HANDLE h, const void* buf, DWORD len, DWORD* done, OVERLAPPED* ov);
BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
                     DWORD* returned, OVERLAPPED* ov);
// Asks the device to cancel the requests issued on h that are still pending
// (only the one of ov when ov is not null). A request that takes the cancel
// completes with ERROR_OPERATION_ABORTED and nothing transferred, and its
// event is signalled; one whose device ignores the cancel stays pending, so
// the caller waits for its event to learn which. FALSE with ERROR_NOT_FOUND
// when no request of h (ov) is pending.
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov);
// Without wait, a request still pending fails with ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* done, BOOL wait);

// A named event that already exists is opened again (last error
// ERROR_ALREADY_EXISTS); security attributes are ignored.
HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (last error set).
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
