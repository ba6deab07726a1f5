// INQUIRY, MODE SENSE(6) and READ CAPACITY over do_scsi_passthru, the RDAC
// driver probe and the label checksum.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "disks/scsi.h"

namespace {

// Command answers and label words are big-endian, most significant byte first.
uint32_t be32(const uint8_t* b, int off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}

// Text is printed only at the verbosity that also turns on the pass-through trace.
void say(int verbosity, const char* text) {
  if (verbosity > 3) {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int scsi_inquiry(HANDLE h, const char* name, void* out, int outlen, int page, int evpd,
                 int verbosity) {
  const uint8_t cdb[6] = {0x12, static_cast<uint8_t>(evpd & 1), static_cast<uint8_t>(page), 0,
                          0xFF, 0};
  uint8_t answer[256] = {};  // 255 bytes asked for; a caller may take all 256
  int rc = do_scsi_passthru(h, answer, 255, cdb, verbosity);
  // outlen is clamped to 0..256. Byte 255 keeps its zero from the initializer, since only 255
  // bytes are asked for, so a caller taking 256 gets a zero last byte.
  if (rc == 0) std::memcpy(out, answer, std::clamp(outlen, 0, static_cast<int>(sizeof answer)));
  return rc;
}

int scsi_mode_sense(HANDLE h, const char* name, void* out, int outlen, int page, int flag,
                    int verbosity) {
  constexpr int kAsked = 192;
  outlen = std::clamp(outlen, 0, 255);
  const uint8_t cdb[6] = {0x1A, static_cast<uint8_t>(flag & 1), static_cast<uint8_t>(page), 0,
                          kAsked, 0};
  // a needs no initializer, because on success do_scsi_passthru zeroes all 192 bytes before
  // copying the answer.
  uint8_t a[kAsked];
  int rc = do_scsi_passthru(h, a, kAsked, cdb, verbosity);
  if (rc == SCSI_RETRY_UNIT_ATTENTION) {
    rc = do_scsi_passthru(h, a, kAsked, cdb, verbosity);
    if (rc == 0) say(verbosity, "SCSI mode sense succeeded on second try\n");
  }
  if (rc != 0) return rc;
  // The mode data length comes from the device: never parse past the answer.
  const int total = std::min(a[0] + 1, kAsked);
  if (total < 4) {
    say(verbosity, "Mode Sense response has no header\n");
    return 1;
  }
  // The page follows the 4-byte header and the block descriptors, whose length is a[3]. With a[0]
  // = 35 and a[3] = 8 the page starts at 12; a[13] = 22 gives page_len 24, and 12 + 24 = 36 fits
  // within total 36.
  const int at = a[3] + 4;
  if (at + 2 > total) {
    say(verbosity, "Mode Sense response has no mode page data\n");
    return 1;
  }
  const int page_len = a[at + 1] + 2;
  if (at + page_len > total) {
    say(verbosity, "Mode Sense response has no page-specific data\n");
    return 1;
  }
  const int n = std::min(page_len, outlen);
  std::memcpy(out, a + at, n);
  std::memset(static_cast<uint8_t*>(out) + n, 0, outlen - n);
  return 0;
}

int scsi_read_capacity(HANDLE h, const char* name, int64_t* last_lba, int32_t* block_len,
                       int verbosity) {
  const uint8_t rc10[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t a[32];
  // A failure, or a last LBA of 0xFFFFFFFF (too large for 32 bits), goes on to the 16-byte
  // command.
  int rc = do_scsi_passthru(h, a, 8, rc10, verbosity);
  if (rc == 0 && be32(a, 0) != 0xFFFFFFFFu) {
    *last_lba = be32(a, 0);
    *block_len = static_cast<int32_t>(be32(a, 4));
    return 0;
  }
  // Byte 1 holds service action 0x10 and byte 13 the allocation length 32. The answer's last LBA
  // is in bytes 0..7 and the block length in bytes 8..11. On failure the outputs keep their
  // values.
  const uint8_t rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0};
  rc = do_scsi_passthru(h, a, 32, rc16, verbosity);
  if (rc == 0) {
    *last_lba = static_cast<int64_t>(uint64_t{be32(a, 0)} << 32 | be32(a, 4));
    *block_len = static_cast<int32_t>(be32(a, 8));
  }
  return rc;
}

int rdac_driver_present(HANDLE, const char*, int) { return 0; }

uint32_t label_checksum(const void* buf, int n) {
  const auto* b = static_cast<const uint8_t*>(buf);
  // The sum wraps modulo 2^32, so a stored word equal to minus the other words' sum brings the
  // total to 0. An n of 0 or less gives 0.
  uint32_t sum = 0;
  for (int i = 0; i + 4 <= n; i += 4) sum += be32(b, i);  // whole words only
  return sum;
}
