// Wrappers for the file system's private control codes: record packing,
// one request per call, answer unpacking. See fsctl_wrappers.h.
#include "metadata/fsctl/fsctl_wrappers.h"

#include <cerrno>
#include <cstring>

#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// Records at the driver interface are in the driver's (little-endian) order.
void put32(uint8_t* b, size_t off, uint32_t v) {
  // Writes v one byte at a time, lowest byte first, so the record has the same bytes on any host;
  // for example, 0x12345678 at off gives 78 56 34 12.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const uint8_t* b, size_t off) {
  uint32_t v = 0;
  // Builds the value from the highest byte down, so the byte at off becomes the lowest byte, the
  // reverse of put32.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}
uint64_t get64(const uint8_t* b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}
// For example, low 1 and high 2 give 0x0000000200000001.
uint64_t pair64(uint32_t low, uint32_t high) { return (uint64_t{high} << 32) | low; }
// A signed byte widened to a 32-bit field.
uint32_t widen(int8_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

// Sets errno and returns it: the wrappers' refusal without a request.
int refuse(int err) {
  errno = err;
  return err;
}

// The wrappers' result: 0, or the converted error left in errno by fsctl_fd.
int result_of(uint32_t win_error) { return win_error == 0 ? 0 : errno; }

// One request on a handle; *returned gets the bytes the driver answered.
uint32_t handle_request(winsim::CtlHandle handle, uint32_t size, uint32_t code, void* record,
                        DWORD* returned) {
  *returned = 0;
  // The one record is passed as both the input and the output buffer with the same size, so the
  // driver's answer overwrites the packed fields in place.
  if (winsim::ctl_device_io_control(handle, code, record, size, record, size, returned)) return 0;
  // A nonzero Windows error is returned to the caller while its errno form goes to errno, so both
  // numberings are available after a failure.
  uint32_t err = GetLastError();
  if (err == 0) err = ERROR_INVALID_FUNCTION;  // a failure is never reported as success
  errno = fsctl_map_error(err);
  return err;
}

// Turns the descriptor into a control handle of its own for this one request and closes it before
// returning.
uint32_t fd_request(int fd, uint32_t size, uint32_t code, void* record, DWORD* returned) {
  *returned = 0;
  winsim::CtlHandle h = winsim::ctl_handle_from_fd(fd);
  // An unusable descriptor fails here without a request and with the same pair of Windows error
  // and errno that a failed request would leave.
  if (!h) {
    errno = fsctl_map_error(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  uint32_t err = handle_request(h, size, code, record, returned);
  // Saves the errno from the request and restores it after ctl_close, so whatever that call leaves
  // in errno cannot replace the request's error.
  int saved = errno;
  winsim::ctl_close(h);
  errno = saved;
  return err;
}

// Use this for requests whose answer the wrapper does not read; only the driver's success or
// failure matters.
int send(int fd, uint32_t code, uint8_t* record, uint32_t size) {
  DWORD returned = 0;
  return result_of(fd_request(fd, size, code, record, &returned));
}

// A request whose answer the wrapper reads: the driver's answer must reach
// the first `need` bytes of the record, or the fields read would be what
// went in (or zeros) taken for the driver's answer. A shorter answer is an
// I/O error and nothing is copied. *answered (may be null) gets the bytes
// answered, which bound a text answer.
int send_answered(int fd, uint32_t code, uint8_t* record, uint32_t size, uint32_t need,
                  uint32_t* answered = nullptr) {
  DWORD returned = 0;
  // The driver's returned byte count is checked only after a successful request, because a failed
  // one leaves returned at 0.
  int rc = result_of(fd_request(fd, size, code, record, &returned));
  if (rc != 0) return rc;
  // For example, with need 16 and 8 bytes answered, the bytes from 8 to 15 still hold what the
  // caller put in, so the call fails with W_EIO.
  if (returned < need) return refuse(W_EIO);
  // Limits the count to the record size, so a text read bounded by *answered never goes past the
  // record.
  if (answered) *answered = returned < size ? returned : size;
  return 0;
}

// Copies text into a record field of field bytes; false when it does not fit
// with its terminating zero (the record is zero there already).
bool put_text(uint8_t* b, size_t off, const char* text, size_t field) {
  // A null text counts as not fitting; callers tell null (W_EFAULT) from too long (W_EINVAL) by
  // testing the pointer themselves.
  if (!text) return false;
  size_t n = strnlen(text, field);
  // With field 32, a 31-character text fits with its zero at byte 31, while 32 characters give n
  // == field and are refused.
  if (n >= field) return false;
  memcpy(b + off, text, n);
  b[off + n] = 0;
  return true;
}

// Copies a text of the record (at most avail bytes, maybe unterminated) into
// a caller's buffer of out_size bytes, always terminated.
void get_text(const uint8_t* b, size_t off, size_t avail, char* out, size_t out_size) {
  // The copy is bounded by both the answered bytes and the buffer less one for the terminator; for
  // example, avail 10 and out_size 256 give limit 10. out_size must be at least 1.
  size_t limit = avail < out_size - 1 ? avail : out_size - 1;
  // Stops at the first zero inside the limit, or at the limit when the driver's text has no
  // terminator.
  size_t n = strnlen(reinterpret_cast<const char*>(b + off), limit);
  memcpy(out, b + off, n);
  out[n] = 0;
}

// Requests without a record.
int bare(int fd, uint32_t code) { return send(fd, code, nullptr, 0); }

// Two u32 fields at 0 and 4 in an 8-byte record.
int pair_request(int fd, uint32_t code, uint32_t a1, uint32_t a2) {
  // Both fields are always sent and the answer is not read.
  uint8_t rec[8] = {};
  put32(rec, 0, a1);
  put32(rec, 4, a2);
  return send(fd, code, rec, sizeof rec);
}

// The shared shape of 0x800A006C and 0x800A00A0.
int value_exchange(int fd, uint32_t code, uint32_t a1, uint32_t* a2, uint32_t a3) {
  // *a2 is both sent and answered, so it must exist before any packing.
  if (!a2) return refuse(W_EFAULT);
  uint8_t rec[16] = {};
  // Layout: *a2 at 0, a1 at 4 and a3 widened to 64 bits at 8. Only the u32 at 0 is read back, so
  // at least 4 answered bytes are needed.
  put32(rec, 0, *a2);
  put32(rec, 4, a1);
  put64(rec, 8, a3);
  int rc = send_answered(fd, code, rec, sizeof rec, 4);
  if (rc == 0) *a2 = get32(rec, 0);
  return rc;
}

// A caller's record of a fixed size, answered in place.
int in_place(int fd, uint32_t code, uint8_t* record, uint32_t size) {
  // Unlike the fixed wrappers, the caller fills and reads the whole record; nothing is checked
  // after the request.
  if (!record) return refuse(W_EFAULT);
  return send(fd, code, record, size);
}

// A caller's record whose size is its own u32 at offset 4.
int sized_in_place(winsim::CtlHandle handle, uint32_t code, uint8_t* record) {
  // The request size comes from the record itself. For example, a record whose bytes 4 to 7 hold
  // 24 is sent as 24 bytes, so the caller's buffer must hold that many.
  uint32_t size = get32(record, 4);
  return result_of(fsctl_handle(handle, size, code, record));
}

}  // namespace

// ---- Core ----

int fsctl_map_error(uint32_t win_error) {
  // Several Windows codes can share one errno. Any code that is not listed, including any new one,
  // becomes W_EINVAL, so only 0 gives 0.
  switch (win_error) {
    case 0:
      return 0;
    case 2: case 3: case 51: case 52: case 53: case 110: case 148: case 234: case 259:
      return W_ENOENT;
    case 258:
      return W_EINTR;
    case 111: case 122:
      return W_E2BIG;
    case 11: case 193:
      return W_ENOEXEC;
    case 128:
      return W_ECHILD;
    case 8: case 14:
      return W_ENOMEM;
    case 5: case 32: case 33: case 65: case 288:
      return W_EACCES;
    case 12: case 29: case 30: case 998:
      return W_EFAULT;
    case 54: case 142: case 170:
      return W_EBUSY;
    case 80: case 145: case 183:
      return W_EEXIST;
    case 55: case 64:
      return W_ENODEV;
    case 4: case 18: case 36:
      return W_ENFILE;
    case 39: case 112:
      return W_ENOSPC;
    case 109: case 230: case 231: case 232: case 233:
      return W_EPIPE;
    case 50: case 120:
      return W_ENOSYS;
    default:  // 1, 6, 13, 87, 123, 267 and every other code
      return W_EINVAL;
  }
}

// Leaves the handle open; the caller owns it. The answered byte count is dropped, so callers that
// must check the answer length use the helpers above instead.
uint32_t fsctl_handle(winsim::CtlHandle handle, uint32_t size, uint32_t code, void* record) {
  DWORD returned = 0;
  return handle_request(handle, size, code, record, &returned);
}

// Same as fsctl_handle, except that a temporary handle is opened and closed for each call.
uint32_t fsctl_fd(int fd, uint32_t size, uint32_t code, void* record) {
  DWORD returned = 0;
  return fd_request(fd, size, code, record, &returned);
}

winsim::CtlHandle fsctl_open(const char* path) {
  // A null path fails without calling ctl_open_path and sets the last error, so callers can always
  // read the last error after a null result.
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return winsim::ctl_open_path(path);
}

int fsctl_close(winsim::CtlHandle handle) {
  // A null handle is refused with the same errno that fd_request gives for an unusable descriptor.
  if (!handle) return refuse(fsctl_map_error(ERROR_INVALID_HANDLE));
  winsim::ctl_close(handle);
  return 0;
}

// The descriptor is ignored and both steps always return 0, so the wrappers that call them do so
// only for ordering and ignore their results.
int fsctl_noop_a(int) { return 0; }
int fsctl_noop_b(int) { return 0; }

// ---- Cookie ----

int fsctl_get_cookie(int fd, uint8_t record[FSCTL_COOKIE_RECORD_SIZE]) {
  if (!record) return refuse(W_EFAULT);
  // need is offset 8 plus 8 = 16, so the whole 8-byte cookie must come from the driver before
  // fsctl_cookie_of can read it.
  return send_answered(fd, FSCTL_GET_COOKIE, record, FSCTL_COOKIE_RECORD_SIZE,
                       FSCTL_COOKIE_OFF + 8);
}

uint64_t fsctl_cookie_of(const uint8_t record[FSCTL_COOKIE_RECORD_SIZE]) {
  return get64(record, FSCTL_COOKIE_OFF);
}

// ---- Wrappers ----

int fsctl_800a0000(int fd, uint64_t* a1, uint64_t* a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  // Both u64 values are sent at 0 and 8 and replaced by the answer, while a3 to a5 go in only.
  if (!a1 || !a2) return refuse(W_EFAULT);
  uint8_t rec[32] = {};
  put64(rec, 0, *a1);
  put64(rec, 8, *a2);
  put32(rec, 16, a3);
  put32(rec, 20, a4);
  put32(rec, 24, a5);
  // A need of 16 covers exactly the two fields read back.
  int rc = send_answered(fd, 0x800A0000u, rec, sizeof rec, 16);
  if (rc == 0) {
    *a1 = get64(rec, 0);
    *a2 = get64(rec, 8);
  }
  return rc;
}

int fsctl_800a0004(int fd, uint64_t* a1, uint64_t* a2, uint64_t* a3, uint64_t* a4) {
  if (!a1 || !a2 || !a3 || !a4) return refuse(W_EFAULT);
  uint8_t rec[32] = {};
  put64(rec, 0, *a1);
  put64(rec, 8, *a2);
  // All 32 bytes are read back, so the driver must answer the whole record; a3 and a4 go out only.
  int rc = send_answered(fd, 0x800A0004u, rec, sizeof rec, 32);
  if (rc == 0) {
    *a1 = get64(rec, 0);
    *a2 = get64(rec, 8);
    *a3 = get64(rec, 16);
    *a4 = get64(rec, 24);
  }
  return rc;
}

int fsctl_800a0008(int fd, uint32_t mode, uint32_t* a2, char* a3) {
  if (!a2 || !a3) return refuse(W_EFAULT);
  uint8_t rec[264] = {};
  // Bit 0 of mode sets the direction; for example, mode 3 sends *a2 at 8 and reads a text from
  // offset 0.
  bool text_answer = (mode & 1) != 0;
  put32(rec, 0, mode);
  if (text_answer) {
    put32(rec, 8, *a2);
  } else if (!put_text(rec, 8, a3, FSCTL_TEXT_SIZE)) {
    return refuse(W_EINVAL);
  }
  uint32_t answered = 0;
  // A text answer needs only 1 byte, since get_text then limits itself to the answered bytes; a
  // number needs the full 4.
  int rc = send_answered(fd, 0x800A0008u, rec, sizeof rec, text_answer ? 1 : 4, &answered);
  if (rc != 0) return rc;
  if (text_answer)
    get_text(rec, 0, answered, a3, FSCTL_TEXT_SIZE);
  else
    *a2 = get32(rec, 0);
  return 0;
}

int fsctl_800a0010(int fd, uint32_t a1) {
  uint8_t rec[16] = {};
  // 0x100 sits at offset 4 of the record, but it is sent only when a1 is nonzero.
  put32(rec, 4, 0x100);
  fsctl_noop_a(fd);
  // Step a runs before the request and step b only after a failure; fsctl_800a0014 uses the
  // reverse order.
  int rc = a1 ? send(fd, 0x800A0010u, rec, sizeof rec) : send(fd, 0x800A0010u, nullptr, 0);
  if (rc != 0) fsctl_noop_b(fd);
  return rc;
}

int fsctl_800a0014(int fd) {
  fsctl_noop_b(fd);
  // Step b runs first and step a on failure, the mirror of fsctl_800a0010.
  int rc = bare(fd, 0x800A0014u);
  if (rc != 0) fsctl_noop_a(fd);
  return rc;
}

// These four codes carry no record; only the request's result is returned.
int fsctl_800a0018(int fd) { return bare(fd, 0x800A0018u); }
int fsctl_800a001c(int fd) { return bare(fd, 0x800A001Cu); }
int fsctl_800a0034(int fd) { return bare(fd, 0x800A0034u); }
int fsctl_800a0038(int fd) { return bare(fd, 0x800A0038u); }

int fsctl_800a0028(int fd, uint64_t* a1) {
  if (!a1) return refuse(W_EFAULT);
  uint8_t rec[8] = {};
  // The caller sends nothing; all 8 answered bytes are read.
  int rc = send_answered(fd, 0x800A0028u, rec, sizeof rec, 8);
  if (rc == 0) *a1 = get64(rec, 0);
  return rc;
}

int fsctl_800a002c(int fd, uint32_t a1, uint32_t a2, uint32_t a3) {
  // Three u32 values go at 0, 4 and 8; the last 4 bytes stay zero.
  uint8_t rec[16] = {};
  put32(rec, 0, a1);
  put32(rec, 4, a2);
  put32(rec, 8, a3);
  return send(fd, 0x800A002Cu, rec, sizeof rec);
}

int fsctl_800a0030(int fd, uint32_t a1, uint32_t a2, uint8_t a3[FSCTL_800A0030_SIZE]) {
  if (!a3) return refuse(W_EFAULT);
  uint8_t rec[FSCTL_800A0030_SIZE] = {};
  put32(rec, 0, a1);
  put32(rec, 4, a2);
  // need is the whole 72 bytes, so a3 is copied only from a complete answer and is left untouched
  // on any failure.
  int rc = send_answered(fd, 0x800A0030u, rec, sizeof rec, sizeof rec);
  if (rc == 0) memcpy(a3, rec, sizeof rec);
  return rc;
}

int fsctl_800a003c(int fd, uint32_t a1, uint32_t* a2, uint32_t* a3, uint32_t* a4, uint32_t* a5,
                   uint32_t* a6) {
  if (!a2 || !a3 || !a4 || !a5 || !a6) return refuse(W_EFAULT);
  uint8_t rec[36] = {};
  // The constant 0x40 at offset 4 is also a field read back into *a6, so a6 gets the driver's
  // value there.
  put32(rec, 4, 0x40);
  put32(rec, 8, a1);
  // 24 covers the highest field read, the u32 at 20 for *a5.
  int rc = send_answered(fd, 0x800A003Cu, rec, sizeof rec, 24);
  if (rc == 0) {
    *a2 = get32(rec, 8);
    *a3 = get32(rec, 12);
    *a4 = get32(rec, 16);
    *a5 = get32(rec, 20);
    *a6 = get32(rec, 4);
  }
  return rc;
}

int fsctl_800a0040(int fd, uint32_t a1, uint32_t a2) { return pair_request(fd, 0x800A0040u, a1, a2); }

int fsctl_800a004c(int fd, int8_t a1, const char* a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6, uint32_t a7) {
  uint8_t rec[280] = {};
  // The 256-byte text comes first, so the numeric fields start at 256. Note the order: a7 is at
  // 260, ahead of a3 to a6.
  if (!put_text(rec, 0, a2, FSCTL_TEXT_SIZE)) return refuse(a2 ? W_EINVAL : W_EFAULT);
  put32(rec, 256, widen(a1));
  put32(rec, 260, a7);
  put32(rec, 264, a3);
  put32(rec, 268, a4);
  put32(rec, 272, a5);
  put32(rec, 276, a6);
  // The request is sent only when the text fits; the answer is not read.
  return send(fd, 0x800A004Cu, rec, sizeof rec);
}

int fsctl_800a0050(int fd, int8_t a1, const char* a2, uint8_t a3[FSCTL_800A0050_ANSWER]) {
  if (!a2 || !a3) return refuse(W_EFAULT);
  uint8_t rec[264] = {};
  put32(rec, 0, widen(a1));
  // a1 at offset 0 is sign-extended; the text at 8 fills the rest of the 264 bytes.
  if (!put_text(rec, 8, a2, FSCTL_TEXT_SIZE)) return refuse(W_EINVAL);
  // Only the first 32 bytes must be answered and copied; the rest of the record is dropped.
  int rc = send_answered(fd, 0x800A0050u, rec, sizeof rec, FSCTL_800A0050_ANSWER);
  if (rc == 0) memcpy(a3, rec, FSCTL_800A0050_ANSWER);
  return rc;
}

int fsctl_800a0058(int fd, uint32_t* a1) {
  if (!a1) return refuse(W_EFAULT);
  uint8_t rec[8] = {};
  // Reads 4 bytes of an 8-byte record that the caller does not fill.
  int rc = send_answered(fd, 0x800A0058u, rec, sizeof rec, 4);
  if (rc == 0) *a1 = get32(rec, 0);
  return rc;
}

int fsctl_800a005c(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  // Offsets 16 to 23 of the 24-byte record stay zero.
  uint8_t rec[24] = {};
  put32(rec, 0, a1);
  put32(rec, 4, a2);
  put32(rec, 8, a3);
  put32(rec, 12, a4);
  return send(fd, 0x800A005Cu, rec, sizeof rec);
}

int fsctl_800a0060(int fd, uint8_t record[FSCTL_800A0060_SIZE]) {
  // FSCTL_800A0060_SIZE fixes the size; the caller packs and unpacks the record.
  return in_place(fd, 0x800A0060u, record, FSCTL_800A0060_SIZE);
}

int fsctl_800a0064(winsim::CtlHandle handle, uint8_t* record) {
  // A null record sends a size-0 request with no record instead of failing with W_EFAULT.
  if (!record) return result_of(fsctl_handle(handle, 0, 0x800A0064u, nullptr));
  return sized_in_place(handle, 0x800A0064u, record);
}

int fsctl_800a0068(winsim::CtlHandle handle) {
  // Uses the caller's handle, not a descriptor.
  return result_of(fsctl_handle(handle, 0, 0x800A0068u, nullptr));
}

int fsctl_800a006c(int fd, uint32_t a1, uint32_t* a2, uint32_t a3) {
  // This code and 0x800A00A0 share the same record layout.
  return value_exchange(fd, 0x800A006Cu, a1, a2, a3);
}
int fsctl_800a00a0(int fd, uint32_t a1, uint32_t* a2, uint32_t a3) {
  return value_exchange(fd, 0x800A00A0u, a1, a2, a3);
}

// These three codes share the 8-byte two-u32 layout.
int fsctl_800a0070(int fd, uint32_t a1, uint32_t a2) { return pair_request(fd, 0x800A0070u, a1, a2); }
int fsctl_800a00a4(int fd, uint32_t a1, uint32_t a2) { return pair_request(fd, 0x800A00A4u, a1, a2); }
int fsctl_800a00c0(int fd, uint32_t a1, uint32_t a2) { return pair_request(fd, 0x800A00C0u, a1, a2); }

// The caller's record size is fixed by its constant.
int fsctl_800a0074(int fd, uint8_t record[FSCTL_800A0074_SIZE]) {
  return in_place(fd, 0x800A0074u, record, FSCTL_800A0074_SIZE);
}
int fsctl_800a0078(int fd, uint8_t record[FSCTL_800A0078_SIZE]) {
  return in_place(fd, 0x800A0078u, record, FSCTL_800A0078_SIZE);
}

int fsctl_800a007c(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  uint8_t rec[24] = {};
  // The pairs go in reverse argument order: a3:a4 at 0 and a1:a2 at 8. For example, a1=1 and a2=2
  // put 0x0000000200000001 at 8.
  put64(rec, 0, pair64(a3, a4));
  put64(rec, 8, pair64(a1, a2));
  put32(rec, 16, a5);
  return send(fd, 0x800A007Cu, rec, sizeof rec);
}

int fsctl_800a0080(int fd, uint32_t a1) {
  uint8_t rec[8] = {};
  // Any nonzero a1 is sent as 1.
  put32(rec, 0, a1 ? 1 : 0);
  return send(fd, 0x800A0080u, rec, sizeof rec);
}

int fsctl_800a0090(int fd, uint8_t record[FSCTL_800A0090_SIZE]) {
  // 272-byte caller record, answered in place.
  return in_place(fd, 0x800A0090u, record, FSCTL_800A0090_SIZE);
}

int fsctl_800a0094(int fd, uint32_t a1, uint32_t a2, uint32_t a3, const char* a4, const void* a5) {
  // a5 is only needed when there is data to copy.
  if (!a4 || (a3 != 0 && !a5)) return refuse(W_EFAULT);
  // The name must leave room for its zero, for example at most 15 characters, and the data may be
  // at most 1024 bytes; both fail with W_E2BIG.
  if (strnlen(a4, FSCTL_NAME16_SIZE) >= FSCTL_NAME16_SIZE || a3 > FSCTL_DATA_MAX)
    return refuse(W_E2BIG);
  uint8_t rec[1052] = {};
  put32(rec, 0, a1);
  put32(rec, 4, a2);
  // The length fits in the u16 field because a3 was limited to 1024 above.
  put16(rec, 8, static_cast<uint16_t>(a3));
  // Its result is ignored because the length check above already ensures the name fits.
  put_text(rec, 10, a4, FSCTL_NAME16_SIZE);
  // Data at 26 plus up to 1024 bytes ends at 1050, inside the 1052-byte record.
  if (a3) memcpy(rec + 26, a5, a3);
  return send(fd, 0x800A0094u, rec, sizeof rec);
}

int fsctl_800a009c(int fd, uint32_t a1, uint32_t* a2, uint32_t* a3, uint32_t* a4, uint32_t* a5,
                   uint32_t* a6, uint32_t* a7, uint32_t* a8, uint32_t* a9) {
  uint8_t rec[36] = {};
  put32(rec, 4, 0x40);
  put32(rec, 8, a1);
  // Output i reads the u32 at 8 + 4i.
  uint32_t* outs[] = {a2, a3, a4, a5, a6, a7, a8};
  // need is set by the last output that is asked for. For example, only a4 (i=2) gives 8 + 8 + 4 =
  // 20; only a9 (at 4) gives 8; none gives 0.
  uint32_t need = a9 ? 8 : 0;  // the answer must reach the last output asked for
  for (size_t i = 0; i < 7; ++i)
    if (outs[i]) need = static_cast<uint32_t>(8 + 4 * i + 4);
  int rc = send_answered(fd, 0x800A009Cu, rec, sizeof rec, need);
  if (rc != 0) return rc;
  for (size_t i = 0; i < 7; ++i)
    if (outs[i]) *outs[i] = get32(rec, 8 + 4 * i);
  // a9 reads offset 4, the field where 0x40 was sent.
  if (a9) *a9 = get32(rec, 4);
  return 0;
}

int fsctl_800b000c(int fd, uint32_t* a1, uint32_t flags, uint32_t a3) {
  if (!a1) return refuse(W_EFAULT);
  // Which no-op step surrounds the request depends on the flags and the
  // value sent; both steps do nothing.
  bool step_a = (flags & (0x8 | 0x80)) != 0 && *a1 != 0;
  // The opposite step runs after a failure.
  if (step_a) fsctl_noop_a(fd); else fsctl_noop_b(fd);
  uint8_t rec[16] = {};
  put32(rec, 0, *a1);
  put32(rec, 4, flags);
  put32(rec, 8, a3);
  // Only *a1 at offset 0 is read back; flags and a3 go in only.
  int rc = send_answered(fd, 0x800B000Cu, rec, sizeof rec, 4);
  if (rc != 0) {
    if (step_a) fsctl_noop_b(fd); else fsctl_noop_a(fd);
    return rc;
  }
  *a1 = get32(rec, 0);
  return 0;
}

int fsctl_800b0024(int fd, uint32_t a1, uint32_t a2, uint32_t* a3, uint32_t a4) {
  if (!a3) return refuse(W_EFAULT);
  uint8_t rec[24] = {};
  put32(rec, 0, a1);
  put32(rec, 4, a2);
  // *a3 goes in at 8 and comes back from 0; a4 is widened to 64 bits at 16.
  put32(rec, 8, *a3);
  put64(rec, 16, a4);
  int rc = send_answered(fd, 0x800B0024u, rec, sizeof rec, 4);
  // *a3 is updated only when the request succeeds with at least 4 answered bytes.
  if (rc == 0) *a3 = get32(rec, 0);
  return rc;
}

int fsctl_800b0048(int fd, uint8_t record[FSCTL_800B0048_SIZE]) {
  // 200-byte caller record.
  return in_place(fd, 0x800B0048u, record, FSCTL_800B0048_SIZE);
}

int fsctl_800b0054(int fd, uint32_t a1, uint32_t a2, uint32_t a3) {
  uint8_t rec[24] = {};
  put32(rec, 0, a1);
  // a2 and a3 are widened to 64 bits; offsets 4 to 7 stay zero.
  put64(rec, 8, a2);
  put64(rec, 16, a3);
  return send(fd, 0x800B0054u, rec, sizeof rec);
}

int fsctl_800c0044(int fd, uint32_t a1, uint64_t* a2, uint64_t* a3, uint32_t* a4, uint32_t* a5,
                   uint32_t* a6, uint32_t* a7, char* a8, uint32_t a9, uint32_t a10) {
  if (!a2 || !a3 || !a4 || !a5 || !a6 || !a7 || !a8) return refuse(W_EFAULT);
  uint8_t rec[288] = {};
  put32(rec, 0, a1);
  put64(rec, 8, a9);
  put64(rec, 16, a10);
  uint32_t answered = 0;
  // 32 covers the fixed fields, so answered is at least 32 and answered - 32 below cannot wrap.
  int rc = send_answered(fd, 0x800C0044u, rec, sizeof rec, 32, &answered);
  if (rc != 0) return rc;
  *a2 = get64(rec, 0);
  *a3 = get64(rec, 8);
  *a4 = get32(rec, 16);
  *a5 = get32(rec, 20);
  *a6 = get32(rec, 24);
  *a7 = get32(rec, 28);
  // The text starts at 32; for example, 40 answered bytes give at most 8 text characters.
  get_text(rec, 32, answered - 32, a8, FSCTL_TEXT_SIZE);
  return 0;
}

int fsctl_800d0088(int fd, uint8_t* record, uint32_t size) {
  // A null record with size 0 sends a request with no record.
  if (!record && size != 0) return refuse(W_EFAULT);
  return send(fd, 0x800D0088u, record, size);
}

int fsctl_800d00c4(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6, uint32_t a7, const char* a8, uint32_t a9, uint32_t a10,
                   uint32_t a11, uint32_t a12) {
  uint8_t rec[88] = {};
  // The name takes bytes 24 to 55.
  if (!put_text(rec, 24, a8, FSCTL_NAME32_SIZE)) return refuse(a8 ? W_EINVAL : W_EFAULT);
  put32(rec, 0, a1);
  put32(rec, 4, a11);
  put32(rec, 8, a2);
  put32(rec, 12, a3);
  put32(rec, 16, a4);
  put32(rec, 20, a5);
  // a9 is written twice, at 56 and 60.
  put32(rec, 56, a9);
  put32(rec, 60, a9);
  put32(rec, 64, a6);
  put32(rec, 68, a7);
  put64(rec, 72, a10);
  put64(rec, 80, a12);
  return send(fd, 0x800D00C4u, rec, sizeof rec);
}

int fsctl_800d00c8(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, const char* a5,
                   uint32_t* a6, uint32_t* a7, uint32_t a8) {
  if (!a6 || !a7) return refuse(W_EFAULT);
  uint8_t rec[88] = {};
  if (!put_text(rec, 24, a5, FSCTL_NAME32_SIZE)) return refuse(a5 ? W_EINVAL : W_EFAULT);
  put32(rec, 8, a1);
  put32(rec, 12, a2);
  put32(rec, 16, a3);
  put32(rec, 20, a4);
  put32(rec, 60, *a7);
  put32(rec, 64, 0);
  put32(rec, 68, 0);
  put64(rec, 72, a8);
  // 64 covers *a6 at 56 and *a7 at 60, where *a7 was also sent.
  int rc = send_answered(fd, 0x800D00C8u, rec, sizeof rec, 64);
  if (rc == 0) {
    *a6 = get32(rec, 56);
    *a7 = get32(rec, 60);
  }
  return rc;
}

int fsctl_800d00cc(int fd, uint32_t a1, uint32_t a2, uint32_t a3, const char* a4) {
  uint8_t rec[88] = {};
  if (!put_text(rec, 24, a4, FSCTL_NAME32_SIZE)) return refuse(a4 ? W_EINVAL : W_EFAULT);
  // a3 is at 4, before a1 and a2.
  put32(rec, 4, a3);
  put32(rec, 8, a1);
  put32(rec, 12, a2);
  return send(fd, 0x800D00CCu, rec, sizeof rec);
}

int fsctl_800d00d0(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  // Values outside 1 to 4 return -1 rather than the errno value, so callers must test for nonzero,
  // not compare with an errno.
  if (a1 < 1 || a1 > 4) {
    errno = W_EINVAL;
    return -1;
  }
  uint8_t rec[24] = {};
  put32(rec, 0, a1);
  put32(rec, 8, a2);
  put32(rec, 12, a3);
  put64(rec, 16, a4);
  return send(fd, 0x800D00D0u, rec, sizeof rec);
}

int fsctl_800d00d4(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint64_t* a10) {
  uint8_t rec[40] = {};
  const uint32_t in[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9};
  // Nine u32 values fill offsets 0 to 35.
  for (size_t i = 0; i < 9; ++i) put32(rec, 4 * i, in[i]);
  // With no a10, need 0 accepts any answer; with a10, the u64 at 0 must be answered in full.
  int rc = send_answered(fd, 0x800D00D4u, rec, sizeof rec, a10 ? 8 : 0);
  if (rc == 0 && a10) *a10 = get64(rec, 0);
  return rc;
}

// 104-byte caller record.
int fsctl_800d00d8(int fd, uint8_t record[FSCTL_800D00D8_SIZE]) {
  return in_place(fd, 0x800D00D8u, record, FSCTL_800D00D8_SIZE);
}

int fsctl_800d00dc(int fd, uint8_t record[FSCTL_800D00DC_SIZE]) {
  // Sends the record unchanged.
  return in_place(fd, 0x800D00DCu, record, FSCTL_800D00DC_SIZE);
}

int fsctl_800d00dc_cleared(int fd, uint8_t record[FSCTL_800D00DC_SIZE]) {
  if (!record) return refuse(W_EFAULT);
  // Clears bytes 8 to 15 only after the null check, so a null record gives W_EFAULT.
  memset(record + 8, 0, 8);
  return in_place(fd, 0x800D00DCu, record, FSCTL_800D00DC_SIZE);
}

int fsctl_800d00e0(int fd, uint8_t record[FSCTL_800D00E0_SIZE]) {
  // 24-byte caller record.
  return in_place(fd, 0x800D00E0u, record, FSCTL_800D00E0_SIZE);
}

int fsctl_800d00e4(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  uint8_t rec[24] = {};
  const uint32_t in[] = {a1, a2, a3, a4, a5};
  // Five u32 values at 0 to 16; offsets 20 to 23 stay zero.
  for (size_t i = 0; i < 5; ++i) put32(rec, 4 * i, in[i]);
  return send(fd, 0x800D00E4u, rec, sizeof rec);
}

int fsctl_800d0100(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint64_t* a6, uint64_t* a7, uint32_t* a8) {
  if (!a6 || !a7 || !a8) return refuse(W_EFAULT);
  uint8_t rec[24] = {};
  put64(rec, 0, pair64(a3, a4));
  put64(rec, 8, pair64(a1, a2));
  put32(rec, 16, a5);
  // 20 covers the u32 at 16 for *a8.
  int rc = send_answered(fd, 0x800D0100u, rec, sizeof rec, 20);
  if (rc == 0) {
    *a6 = get64(rec, 8);
    *a7 = get64(rec, 0);
    *a8 = get32(rec, 16);
  }
  return rc;
}

// No record.
int fsctl_800d0104(int fd) { return bare(fd, 0x800D0104u); }

int fsctl_800d0108(int fd, const char* a1, uint64_t* a2, uint32_t* a3) {
  uint8_t rec[48] = {};
  // a3 at 40 needs 44 bytes, a2 at 32 needs 40, and no outputs accept any answer.
  const uint32_t need = a3 ? 44 : a2 ? 40 : 0;
  // A null or too-long a1 is W_EINVAL here, not W_EFAULT.
  int rc = put_text(rec, 0, a1, FSCTL_NAME32_SIZE)
               ? send_answered(fd, 0x800D0108u, rec, sizeof rec, need)
               : refuse(W_EINVAL);
  // Zeroing covers both a refused text and a failed request, so outputs that are given are always
  // written.
  if (rc != 0) memset(rec, 0, sizeof rec);  // the outputs read zero after a failure
  if (a2) *a2 = get64(rec, 32);
  if (a3) *a3 = get32(rec, 40);
  return rc;
}

int fsctl_800d010c(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  uint8_t rec[16] = {};
  put32(rec, 0, a1);
  put32(rec, 4, a2);
  put32(rec, 8, a3);
  // All 16 bytes are set.
  put32(rec, 12, a4);
  return send(fd, 0x800D010Cu, rec, sizeof rec);
}

int fsctl_800d0110(winsim::CtlHandle handle, uint8_t* record) {
  // A null record is refused here, while fsctl_800a0064 accepts it.
  if (!record) return refuse(W_EFAULT);
  return sized_in_place(handle, 0x800D0110u, record);
}
