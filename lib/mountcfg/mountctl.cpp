// The MountControl request and the client driver's control device; see
// mount.h.
#include <cstring>

#include "mountcfg/mount.h"
#include "winsim/errors.h"
#include "winsim/status.h"
#include "winsim/winio.h"
#include "winsim/xrfsdev.h"

namespace {

// Stores little-endian: the low byte goes first, so put16(b, 0, 0x1234) writes 0x34 at b[0] and
// 0x12 at b[1].
void put16(uint8_t* b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Same byte order as put16 and put32: the 64-bit value's eight bytes, least significant first.
void put64(uint8_t* b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A text field, terminated inside its size.
void put_text(uint8_t* b, size_t off, const char* text, size_t size) {
  // strnlen stops at size - 1. With size 256, a 300-character text keeps 255 bytes and byte 255
  // becomes the terminator. The memset then zeroes the rest of the field, so no bytes from an
  // earlier use follow the text.
  size_t n = strnlen(text, size - 1);
  memcpy(b + off, text, n);
  memset(b + off + n, 0, size - n);
}

// A 64-byte block: the name in the first 16 bytes, the address at 16, then eight 32-bit fields at
// 32 through 60, the last ending at 64. The DLAN globals and each NIC block use this layout.
void put_dlan(uint8_t* b, size_t off, const DlanBlock& d) {
  memcpy(b + off, d.name, sizeof d.name);
  memcpy(b + off + 16, d.addr, sizeof d.addr);
  put32(b, off + 32, d.Windowsize);
  put32(b, off + 36, d.flags);
  put32(b, off + 40, d.Sbufsize);
  put32(b, off + 44, d.Sbufcount);
  put32(b, off + 48, d.Lbufcount);
  put32(b, off + 52, d.Ndmons);
  put32(b, off + 56, d.XferTimeout);
  put32(b, off + 60, d.ConnectTimeout);
}

// The fixed part of a record at b + off (offsets as in MntArgs).
void put_record(uint8_t* b, size_t off, const MntArgs& r) {
  // The eight 16-bit fields fill record offsets 0 to 14 in the order of this array, so the array's
  // order is the wire order.
  const uint16_t u16s[] = {r.Threads, r.AioThreads, r.DmonPrio, r.retrans,
                           r.syslog,  r.timeout,    r.mnt_retrans, r.mnt_retry};
  for (size_t i = 0; i < 8; ++i) put16(b, off + 2 * i, u16s[i]);
  put64(b, off + 16, r.mntoptions);
  const uint32_t u32s[] = {r.bufferlowdirty,   r.bufferhighdirty,  r.xrnode_max,
                           r.cacheholdsecs,    r.cachebufsize,     r.buffercachecap,
                           r.bufferhighdirty2, r.bufferlowdirty2,  r.buffercache_iods,
                           r.buffercache_readahead, r.max_dma_ios, r.stripeclusters,
                           r.attrflushsecs,    r.shattrflushsecs,  r.memalign,
                           r.blkbufsize,       r.nrtiotokenhold,   r.dircachesize};
  // Eighteen 32-bit fields start at 24. The last lands at 24 + 4 x 17 = 92 and ends at 96, where
  // auto_dma_read_length begins.
  for (size_t i = 0; i < 18; ++i) put32(b, off + 24 + 4 * i, u32s[i]);
  put64(b, off + 96, r.auto_dma_read_length);
  put64(b, off + 104, r.auto_dma_write_length);
  put32(b, off + 112, r.iso8859);
  put32(b, off + 116, r.reserved116);
  put64(b, off + 120, r.ingest_max_seg_size);
  put32(b, off + 128, r.ingest_max_seg_age);
  put_text(b, off + 132, r.fsdispname, MNT_TEXT_SIZE);
  put_text(b, off + 388, r.fsname, MNT_TEXT_SIZE);
  put_text(b, off + 644, r.mntpoint, MNT_TEXT_SIZE);
  put32(b, off + 900, r.rtreqtimeout);
  put32(b, off + 904, r.rtreqretry);
  put32(b, off + 908, r.proxypath);
  put32(b, off + 912, r.rescantimeout);
  put32(b, off + 916, r.reserved916);
  put64(b, off + 920, r.max_dma);
  put64(b, off + 928, r.max_dev);
  put32(b, off + 936, r.dmnfsthreads);
  put_text(b, off + 940, r.fstab_key, sizeof r.fstab_key);
  put32(b, off + 972, r.reserved972);
  put64(b, off + 976, r.MaxNPPoolMBs);
  put32(b, off + 984, r.px_read_timeout);
  put32(b, off + 988, r.px_write_timeout);
  put32(b, off + 992, r.numnicargs);
  put32(b, off + 996, r.IORetryTime);
  put32(b, off + 1000, r.IOPenaltyTime);
  // The fixed part ends at 1024 after reserved1020. nic_array, at record offset 1024, is written
  // by MountControlEncode once the request's own address is known.
  memcpy(b + off + 1004, r.client_guid, sizeof r.client_guid);
  put32(b, off + 1020, r.reserved1020);
}

}  // namespace

size_t MountControlSize(const MntArgs* r) {
  // A null record or more NICs than MNT_MAX_NICS gives 0, which MountControlEncode treats as a
  // record it cannot carry.
  if (!r || r->numnicargs > MNT_MAX_NICS) return 0;
  // Example: a record with two NICs needs 1112 + 64 x 2 = 1240 bytes.
  return MOUNTCONTROL_BASE_SIZE + 64 * size_t{r->numnicargs};
}

int MountControlEncode(const MntArgs* r, uint8_t* b, size_t size) {
  size_t need = MountControlSize(r);
  // A buffer shorter than the request is refused the same way, and nothing is written to it.
  if (!b || need == 0 || size < need) return W_EINVAL;
  // Zeroing the whole request first leaves the zero word at 4, the gaps between fields and the 8
  // trailing bytes at zero without writing them.
  memset(b, 0, need);
  put32(b, 0, MOUNTCONTROL_VERSION);
  put_record(b, MOUNTCONTROL_RECORD, *r);
  // The driver finds the NIC blocks through this address in the sender.
  put64(b, MOUNTCONTROL_RECORD + offsetof(MntArgs, nic_array),
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b + MOUNTCONTROL_NICS)));
  put_dlan(b, MOUNTCONTROL_DLAN, r->dlan_global);
  // NIC i lands at 1104 + 64 i, so the last of n blocks ends at 1104 + 64 n, 8 bytes before the
  // request's end.
  for (uint32_t i = 0; i < r->numnicargs; ++i) put_dlan(b, MOUNTCONTROL_NICS + 64 * i, r->nics[i]);
  return 0;
}

int XrfsIoctl(uint32_t code, void* in, int in_size, void* out, int out_size) {
  // The control device is opened for each request and closed before returning, whether the request
  // succeeds or fails.
  winsim::DrvHandle h = winsim::drv_open("\\\\.\\xrfs", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE);
  // When the open fails, the platform's error is returned and no request is sent.
  if (!h) return static_cast<int>(GetLastError());
  DWORD returned = 0;
  int rc = 0;
  // A negative input or output size is passed to the driver as 0.
  if (!winsim::drv_io_control(h, code, in, in_size < 0 ? 0 : static_cast<DWORD>(in_size), out,
                              out_size < 0 ? 0 : static_cast<DWORD>(out_size), &returned))
    rc = static_cast<int>(GetLastError());
  // GetLastError was read before this close, so the error returned is the request's own.
  winsim::drv_close(h);
  return rc;
}
