// The pass-through request, its trace and the command names; see scsi.h.
#include "disks/scsi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "disks/dump.h"
#include "disks/ovlp.h"
#include "winsim/errors.h"

namespace {

// Header fields of the request block are stored low byte first, so put_le16(b, 0, 44) writes 44
// and then 0.
void put_le16(uint8_t* b, int off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* b, int off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* b, int off) {
  return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 |
         uint32_t{b[off + 3]} << 24;
}

// localtime_r fills a tm owned by the caller, so no shared static result is touched while the
// trace line is built.
void local_clock(int* h, int* m, int* s) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  *h = tm.tm_hour;
  *m = tm.tm_min;
  *s = tm.tm_sec;
}

// The meaningful length of an answer for the trace, at most what came back.
int answer_length(const uint8_t* cdb, const uint8_t* data, int got) {
  int len = got;
  // Only INQUIRY and MODE SENSE(6) carry their own length, and the got tests keep the length bytes
  // inside what came back. A standard INQUIRY with data[4] = 31 gives 36 bytes, and a MODE SENSE
  // header with data[0] = 35 gives 36.
  if (cdb[0] == 0x12 && got > 4)
    len = (cdb[1] & 1) ? data[3] + 4 : data[4] + 5;
  else if (cdb[0] == 0x1A && got > 0)
    len = data[0] + 1;
  return std::min(len, got);
}

void passthru_trace(const uint8_t* cdb, int code, int status, const uint8_t* sense, int sense_len,
                    int result, const uint8_t* data, int got) {
  char line[256];
  int h, m, s;
  local_clock(&h, &m, &s);
  int n = std::snprintf(line, sizeof line, "do_scsi_passthru: %02d:%02d:%02d cmd = %s, retval = ",
                        h, m, s, scsi_cmd_name(cdb));
  // snprintf returns the length it wanted, so after a cut n can reach sizeof line. The guard then
  // turns every later add into nothing instead of writing past line.
  auto add = [&](const char* fmt, auto... args) {
    if (n >= 0 && n < static_cast<int>(sizeof line))
      n += std::snprintf(line + n, sizeof line - n, fmt, args...);
  };
  if (code == 0 || code == -1)
    add("%d", code);
  else
    add("0x%x", static_cast<unsigned>(code));
  if (code < 0) add(", errno %d", static_cast<int>(GetLastError()));
  if (status) add(", ScsiStatus 0x%x", status);
  const bool with_sense = status == 2 && sense_len > 0;
  if (with_sense)
    add("%s", ", sense data:");
  else if (result == 0)
    add("%s", ", result:");
  add("%s", "\n");
  // The trace dumps the answer on success and the sense bytes when CHECK CONDITION (status 2)
  // brought some. Otherwise only the line is printed.
  if (result == 0)
    dump_stdout(line, data, answer_length(cdb, data, got), 1);
  else if (with_sense)
    dump_stdout(line, sense, sense_len, 1);
  else {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int scsi_cdb_length(uint8_t opcode) {
  // The top three bits of the operation code are its group: 0x12 >> 5 = 0 gives 6, 0x25 >> 5 = 1
  // gives 10, and 0x9E >> 5 = 4 gives 16.
  static const int by_group[8] = {6, 10, 10, 12, 16, 12, 10, 10};
  return by_group[opcode >> 5];
}

int do_scsi_passthru(HANDLE h, void* buf, int buflen, const uint8_t* cdb, int verbosity) {
  // This is checked before a pool block is taken. The answer lands behind SPT_DATA_AT, and 4096 +
  // 80 is exactly SPT_REQUEST_SIZE. A negative length is refused too.
  if (buflen > MAX_PASS_THROUGH_TRANSFER || buflen < 0) {
    if (verbosity) {
      std::printf("do_scsi_passthru: buflen(%d) exceeds MAX_PASS_THROUGH_TRANSFER(%d)\n", buflen,
                  MAX_PASS_THROUGH_TRANSFER);
      std::fflush(stdout);
    }
    return -1;
  }
  int err = 0;
  ovlp* o = ovlp_get(SPT_REQUEST_SIZE, &err, "scsip");
  if (!o) {
    if (verbosity) {
      std::printf("do_scsi_passthru: can't allocate OVERLAPPED or buffer or event (%d)\n", err);
      std::fflush(stdout);
    }
    return -1;
  }
  auto* r = static_cast<uint8_t*>(o->buffer);
  // Zeroing first leaves the unused CDB bytes, the sense area and the untouched header bytes at 0.
  std::memset(r, 0, SPT_REQUEST_SIZE);
  const int cdb_len = scsi_cdb_length(cdb[0]);
  put_le16(r, 0, SPT_HEADER_LENGTH);
  r[SPT_OFF_CDB_LENGTH] = static_cast<uint8_t>(cdb_len);
  r[SPT_OFF_SENSE_LENGTH] = SPT_SENSE_SIZE;
  r[SPT_OFF_DATA_IN] = 1;
  put_le32(r, SPT_OFF_TRANSFER_LENGTH, static_cast<uint32_t>(buflen));
  put_le32(r, SPT_OFF_TIMEOUT, 2);
  put_le32(r, SPT_OFF_DATA_OFFSET, SPT_DATA_AT);
  put_le32(r, SPT_OFF_SENSE_OFFSET, SPT_SENSE_AT);
  std::memcpy(r + SPT_OFF_CDB, cdb, cdb_len);

  DWORD returned = 0;
  int stage = OVLP_DONE;
  // One block serves as input (its 44-byte header, CDB included) and as output (header, sense and
  // data up to SPT_DATA_AT + buflen). The answer therefore lands at r + SPT_DATA_AT.
  err = ovlp_ioctl(h, o, IOCTL_SCSI_PASS_THROUGH, r, SPT_HEADER_LENGTH, r,
                   static_cast<DWORD>(buflen + SPT_DATA_AT), &returned, &stage);
  // stage tells which step of the overlapped call failed. The block goes back to the pool on this
  // path as on the others.
  if (stage != OVLP_DONE) {
    if (verbosity > 0) {
      const char* what = stage == OVLP_ISSUE  ? "DeviceIoControl failed"
                         : stage == OVLP_WAIT ? "Wait failed"
                                              : "get result failed";
      std::printf("do_scsi_passthru: %s, error %d", what, err);
      std::fflush(stdout);
    }
    ovlp_put(o);
    return -1;
  }

  // The device's lengths are believed only within what was asked for.
  const int status = r[SPT_OFF_STATUS];
  const int sense_len = std::min<int>(r[SPT_OFF_SENSE_LENGTH], SPT_SENSE_SIZE);
  const int got =
      static_cast<int>(std::min<uint32_t>(get_le32(r, SPT_OFF_TRANSFER_LENGTH), buflen));
  const uint8_t* sense = r + SPT_SENSE_AT;
  int result = 0;
  // Status 2 on a MODE SENSE(6) with fixed-format sense (response bits 0x70) and sense key 6 asks
  // the caller for one retry. Any other non-zero status gives -2.
  if (status != 0) {
    result = cdb[0] == 0x1A && status == 2 && sense_len >= 3 && (sense[0] & 0x70) == 0x70 &&
                     (sense[2] & 0x0F) == 6
                 ? SCSI_RETRY_UNIT_ATTENTION
                 : -2;
  }
  if (verbosity > 3) passthru_trace(cdb, 0, status, sense, sense_len, result, r + SPT_DATA_AT, got);
  if (result == 0) {
    // buf is zeroed whole before the got bytes are copied in, so a short answer leaves no stale
    // bytes. On failure buf keeps what it held.
    std::memset(buf, 0, buflen);
    std::memcpy(buf, r + SPT_DATA_AT, got);
  }
  ovlp_put(o);
  return result;
}

const char* scsi_cmd_name(const uint8_t* cdb) {
  // Every call overwrites the text the previous call returned.
  static char text[64];
  switch (cdb[0]) {
    case 0x12:
      std::snprintf(text, sizeof text, "Inquiry (page 0x%02x %s)", cdb[2],
                    (cdb[1] & 1) ? "VPD" : "LUN");
      break;
    case 0x1A:
      std::snprintf(text, sizeof text, "Mode Sense (page 0x%02x %s)", cdb[2],
                    (cdb[1] & 1) ? "VPD" : "LUN");
      break;
    case 0x25:
      std::snprintf(text, sizeof text, "Read Capacity");
      break;
    case 0x9E:
      // Service action 0x10 of operation 0x9E is READ CAPACITY(16); any other action is printed
      // with its code.
      if ((cdb[1] & 0x1F) == 0x10)
        std::snprintf(text, sizeof text, "Read Capacity (16)");
      else
        std::snprintf(text, sizeof text, "Service Action In ?0x%02x", cdb[1] & 0x1F);
      break;
    default:
      std::snprintf(text, sizeof text, "?0x%02x", cdb[0]);
      break;
  }
  return text;
}

void print_sense(const uint8_t* request) {
  std::printf("Scsi status: %02Xh\n\n", request[SPT_OFF_STATUS]);
  // The sense length byte is cut to the 24-byte sense area, so the loop stays inside the block.
  const int n = std::min<int>(request[SPT_OFF_SENSE_LENGTH], SPT_SENSE_SIZE);
  if (n > 0) {
    std::printf("Sense Info -- consult SCSI spec for details\n");
    std::printf("-------------------------------------------------------------\n");
    for (int i = 0; i < n; ++i) std::printf("%02X ", request[SPT_SENSE_AT + i]);
    std::printf("\n\n");
  }
  std::fflush(stdout);
}
