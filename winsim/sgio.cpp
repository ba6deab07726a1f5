// Real-device backend; see sgio.h.
#include "winsim/sgio.h"

#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "winsim/bytes.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace winsim {

// Takes the IoctlFn shape, so every mapping below can be handed either this or a test double.
int sys_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

// Checks every length and offset in the header before any ioctl, so the copies after the call stay
// inside both buffers.
int sgio_pass_through(IoctlFn fn, int fd, const uint8_t* in, DWORD in_len, uint8_t* out,
                      DWORD out_len, DWORD* returned) {
  *returned = 0;
  // The header's own Length field must be exactly 44; a shorter or differently sized header is
  // refused.
  if (in_len < SPT_HEADER_SIZE || get_le16(in, SPT_LENGTH) != SPT_HEADER_SIZE)
    return ERROR_INVALID_PARAMETER;
  if (out_len < SPT_HEADER_SIZE) return ERROR_INSUFFICIENT_BUFFER;
  const uint8_t cdb_len = in[SPT_CDB_LENGTH];
  const uint8_t sense_len = in[SPT_SENSE_LENGTH];
  const uint8_t data_in = in[SPT_DATA_IN];
  const uint32_t xfer = get_le32(in, SPT_TRANSFER_LENGTH);
  const uint32_t data_off = get_le32(in, SPT_DATA_OFFSET);
  const uint32_t sense_off = get_le32(in, SPT_SENSE_OFFSET);
  const uint32_t timeout_s = get_le32(in, SPT_TIMEOUT);
  if (cdb_len == 0 || cdb_len > 16) return ERROR_INVALID_PARAMETER;
  // Checking data_off against out_len first keeps out_len - data_off from wrapping. With out_len
  // 100 and data_off 44, a transfer of 56 fits and 57 is refused.
  if (xfer && (data_off > out_len || xfer > out_len - data_off)) return ERROR_INVALID_PARAMETER;
  // Data going to the device must also lie inside the input buffer, since it is read from there.
  if (xfer && data_in == 0 && (data_off > in_len || xfer > in_len - data_off))
    return ERROR_INVALID_PARAMETER;
  if (sense_len && (sense_off > out_len || sense_len > out_len - sense_off))
    return ERROR_INVALID_PARAMETER;

  // The CDB is zero-padded to 16 bytes. The sense buffer of 255 holds any sense length a uint8_t
  // can ask for.
  uint8_t cdb[16] = {};
  std::memcpy(cdb, in + SPT_CDB, cdb_len);
  std::vector<uint8_t> data(xfer);
  // Data-out is copied into the vector before the call, so writing the answer into the same buffer
  // later cannot corrupt it.
  if (xfer && data_in == 0) std::memcpy(data.data(), in + data_off, xfer);
  uint8_t sense[255] = {};

  sg_io_hdr_t h;
  std::memset(&h, 0, sizeof h);
  h.interface_id = 'S';
  // Any DataIn value other than 0 and 1 also reads from the device.
  h.dxfer_direction = xfer == 0 ? SG_DXFER_NONE : data_in == 1 ? SG_DXFER_FROM_DEV
                                                : data_in == 0 ? SG_DXFER_TO_DEV
                                                               : SG_DXFER_FROM_DEV;
  h.cmd_len = cdb_len;
  h.cmdp = cdb;
  h.mx_sb_len = sense_len;
  h.sbp = sense;
  h.dxfer_len = xfer;
  h.dxferp = xfer ? data.data() : nullptr;
  // Seconds become milliseconds. The clamp at 4000000 seconds keeps the product at most
  // 4,000,000,000, which still fits in 32 bits.
  h.timeout = std::min<uint32_t>(timeout_s, 4000000) * 1000;
  if (fn(fd, SG_IO, &h) < 0) return win32_from_errno(errno);
  // DRIVER_SENSE (0x08) only says sense bytes came back; anything else failed.
  if (h.host_status != 0 || (h.driver_status & ~0x08) != 0) return ERROR_IO_DEVICE;

  // The residue is clamped to 0..xfer, so the count never underflows. A 512-byte transfer with
  // residue 12 reports 500.
  const uint32_t resid = static_cast<uint32_t>(std::clamp(h.resid, 0, static_cast<int>(xfer)));
  const uint32_t got = xfer - resid;
  const uint8_t sb = std::min<uint8_t>(h.sb_len_wr, sense_len);
  // When the buffers differ, the header is carried over first. Then the status, the sense length
  // actually written (capped at the caller's) and the transferred length are patched in.
  if (out != in) std::memmove(out, in, SPT_HEADER_SIZE);
  out[SPT_SCSI_STATUS] = h.status;
  out[SPT_SENSE_LENGTH] = sb;
  put_le32(out, SPT_TRANSFER_LENGTH, got);
  if (sb) std::memcpy(out + sense_off, sense, sb);
  // Data is copied back only when DataIn is 1. The returned count ends at the last data byte
  // (data_off + got), or at the header when nothing is transferred.
  if (got && data_in == 1) std::memcpy(out + data_off, data.data(), got);
  *returned = xfer ? data_off + got : SPT_HEADER_SIZE;
  return 0;
}

int sgio_get_address(IoctlFn fn, int fd, uint8_t* out, DWORD out_len, DWORD* returned) {
  *returned = 0;
  if (out_len < 8) return ERROR_INSUFFICIENT_BUFFER;
  int idlun[2] = {0, 0};  // the kernel's {dev_id, host_unique_id}
  if (fn(fd, SCSI_IOCTL_GET_IDLUN, idlun) < 0) return win32_from_errno(errno);
  const uint32_t id = static_cast<uint32_t>(idlun[0]);
  // The 8-byte answer starts with its own length. The lun sits in bits 8..15 of dev_id, so host 1,
  // channel 0, target 3, lun 2 (0x01000203) gives bytes 1, 0, 3, 2.
  put_le32(out, 0, 8);
  out[4] = static_cast<uint8_t>(id >> 24);  // host -> PortNumber
  out[5] = static_cast<uint8_t>(id >> 16);  // channel -> PathId
  out[6] = static_cast<uint8_t>(id);        // target -> TargetId
  out[7] = static_cast<uint8_t>(id >> 8);   // lun -> Lun
  *returned = 8;
  return 0;
}

int blockdev_size(IoctlFn fn, int fd, uint64_t* bytes, uint32_t* block_size) {
  uint64_t size = 0;
  int bs = 0;
  if (fn(fd, BLKGETSIZE64, &size) < 0) return win32_from_errno(errno);
  if (fn(fd, BLKSSZGET, &bs) < 0) return win32_from_errno(errno);
  // A sector size of zero or less is refused, so the geometry division below never divides by
  // zero.
  if (bs <= 0) return ERROR_IO_DEVICE;
  *bytes = size;
  *block_size = static_cast<uint32_t>(bs);
  return 0;
}

int blockdev_geometry(IoctlFn fn, int fd, uint8_t* out, DWORD out_len, DWORD* returned) {
  *returned = 0;
  if (out_len < 24) return ERROR_INSUFFICIENT_BUFFER;
  uint64_t bytes = 0;
  uint32_t bs = 0;
  if (int rc = blockdev_size(fn, fd, &bytes, &bs)) return rc;
  // Cylinders are total sectors over 255 * 63 = 16065 per cylinder, rounded down. One GiB of
  // 512-byte sectors is 2097152 sectors, giving 130 cylinders.
  put_le64(out, 0, bytes / bs / (255 * 63));
  put_le32(out, 8, 12);  // fixed media
  put_le32(out, 12, 255);
  put_le32(out, 16, 63);
  put_le32(out, 20, bs);
  *returned = 24;
  return 0;
}

}  // namespace winsim
