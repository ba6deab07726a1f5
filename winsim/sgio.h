// The real-device backend: Windows device controls mapped onto Linux block
// and SCSI generic ioctls.
//
// Used for map paths that name a block device (dev=/dev/...):
//  - IOCTL_SCSI_PASS_THROUGH -> SG_IO (DataIn 1 -> SG_DXFER_FROM_DEV, 0 -> TO_DEV;
//    cmd_len = CdbLength; mx_sb_len = SenseInfoLength; timeout = TimeOutValue
//    seconds in milliseconds; ScsiStatus = status; DataTransferLength =
//    dxfer_len - resid). A host or driver status other than "sense valid"
//    fails the request with ERROR_IO_DEVICE.
//  - IOCTL_SCSI_GET_ADDRESS -> SCSI_IOCTL_GET_IDLUN (dev_id = target | lun<<8 |
//    channel<<16 | host<<24; PortNumber = host, PathId = channel).
//  - IOCTL_DISK_GET_DRIVE_GEOMETRY -> BLKGETSIZE64 and BLKSSZGET (255 heads,
//    63 sectors per track).
// The ioctl function is a parameter so the mapping is tested without a device.
// No state, no lock. Results are Win32 numbers.
#pragma once

#include <cstdint>

#include "winsim/types.h"

namespace winsim {

using IoctlFn = int (*)(int fd, unsigned long request, void* arg);

// The system's ioctl.
int sys_ioctl(int fd, unsigned long request, void* arg);

// `in` holds the 44-byte pass-through header (and data-out at its data
// offset); the answer is written into `out` (header, sense, data-in), which
// may be the same buffer.
int sgio_pass_through(IoctlFn fn, int fd, const uint8_t* in, DWORD in_len, uint8_t* out,
                      DWORD out_len, DWORD* returned);
int sgio_get_address(IoctlFn fn, int fd, uint8_t* out, DWORD out_len, DWORD* returned);
int blockdev_size(IoctlFn fn, int fd, uint64_t* bytes, uint32_t* block_size);
int blockdev_geometry(IoctlFn fn, int fd, uint8_t* out, DWORD out_len, DWORD* returned);

// Offsets of the 44-byte pass-through header (the system's 32-bit layout).
enum : uint32_t {
  SPT_LENGTH = 0,              // u16, 44
  SPT_SCSI_STATUS = 2,
  SPT_PATH_ID = 3,
  SPT_TARGET_ID = 4,
  SPT_LUN = 5,
  SPT_CDB_LENGTH = 6,
  SPT_SENSE_LENGTH = 7,
  SPT_DATA_IN = 8,
  SPT_TRANSFER_LENGTH = 12,    // u32
  SPT_TIMEOUT = 16,            // u32, seconds
  SPT_DATA_OFFSET = 20,        // u32
  SPT_SENSE_OFFSET = 24,       // u32
  SPT_CDB = 28,                // 16 bytes
  SPT_HEADER_SIZE = 44,
};

}  // namespace winsim
