// Interim identity and geometry steps of the device open.
//
// Enough of the identity run for a path to be opened and told apart: the
// inquiry string, a serial from VPD 0x83 (the logical unit's designator) or
// 0x80, the controller from the target designator of VPD 0x83, every device
// accepted by the filter, and the geometry as the device reports it (mode
// pages 3 and 4, READ CAPACITY) without the label pseudo-geometry. The full
// decoding, the RAID handling and the pseudo-geometry replace this file.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "disks/geometry.h"
#include "disks/inquiry.h"
#include "disks/scsi.h"
#include "winsim/errors.h"

namespace {

void set_text(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src);
}

// The designator of `assoc` in a VPD 0x83 page: NAA before EUI-64, T10 and
// vendor specific; binary as upper-case hex, ASCII as it stands.
bool page83_designator(const uint8_t* p, int assoc, char* out, size_t size) {
  const int len = p[3];
  const uint8_t* best = nullptr;
  int best_rank = -1;
  for (int at = 4; at + 4 <= len + 4 && at + 4 <= 255;) {
    const uint8_t* d = p + at;
    const int idlen = d[3];
    if (at + 4 + idlen > 256) break;
    const int type = d[1] & 0x0F;
    static const int rank[4] = {0, 1, 2, 3};  // vendor, T10, EUI-64, NAA
    if (((d[1] >> 4) & 3) == assoc && type <= 3 && rank[type] > best_rank) {
      best = d;
      best_rank = rank[type];
    }
    at += 4 + idlen;
  }
  if (!best) return false;
  const int code_set = best[0] & 0x0F, idlen = best[3];
  if (code_set == 1) {
    size_t n = 0;
    for (int i = 0; i < idlen && i < 31 && n + 3 <= size; ++i)
      n += std::snprintf(out + n, size - n, "%02X", best[4 + i]);
  } else if (code_set == 2) {
    std::snprintf(out, size, "%.*s", std::min(idlen, 63), reinterpret_cast<const char*>(best + 4));
  } else {
    return false;
  }
  return out[0] != 0;
}

bool page80_serial(const uint8_t* p, char* out, size_t size) {
  size_t n = 0;
  for (int i = 0; i < p[3] && 4 + i < 256 && n + 1 < size && n < 63; ++i) {
    const unsigned char c = p[4 + i];
    if (c == 0) break;
    if (c != ' ' && std::isalnum(c)) out[n++] = static_cast<char>(c);
  }
  out[n] = 0;
  return n > 0;
}

}  // namespace

int do_inquiry(HANDLE h, const char* name, dvhinfo* d, int verbosity) {
  d->inquiry[0] = d->controller[0] = d->serial[0] = 0;
  uint8_t std_data[256] = {};
  int rc = scsi_inquiry(h, name, std_data, sizeof std_data, 0, 0, verbosity);
  if (rc != 0) {
    if (verbosity > 1) {
      std::printf("%s: Unable to inquire for basic info\t= %d, errno = %d\n", name, rc,
                  static_cast<int>(GetLastError()));
      std::fflush(stdout);
    }
    set_text(d->inquiry, sizeof d->inquiry, "unknown");
    set_text(d->controller, sizeof d->controller, "unknown");
    set_text(d->serial, sizeof d->serial, "unknown");
    disk_set_unusable(d, UNUSABLE_NO_INQUIRY, 1);
    return -1;
  }
  for (int i = 0; i < 28; ++i)
    d->inquiry[i] = std::isprint(std_data[8 + i]) ? static_cast<char>(std_data[8 + i]) : ' ';
  d->inquiry[28] = 0;

  uint8_t page[256] = {};
  if (scsi_inquiry(h, name, page, sizeof page, 0x83, 1, verbosity) == 0) {
    if (page83_designator(page, 2, d->controller, sizeof d->controller))
      d->flags |= DVH_CONTROLLER_KNOWN;
    page83_designator(page, 0, d->serial, sizeof d->serial);
  }
  if (!d->serial[0] && scsi_inquiry(h, name, page, sizeof page, 0x80, 1, verbosity) == 0)
    page80_serial(page, d->serial, sizeof d->serial);

  if (!d->inquiry[0]) set_text(d->inquiry, sizeof d->inquiry, "unknown");
  if (!d->controller[0]) set_text(d->controller, sizeof d->controller, "default");
  if (!d->serial[0]) set_text(d->serial, sizeof d->serial, "unknown");
  return 0;
}

int inquiry_filter(const char*) { return 0; }

int get_disk_geometry(HANDLE h, const char* name, dvhinfo* d, int verbosity) {
  std::memset(&d->geom_orig, 0, sizeof d->geom_orig);
  geometry& g = d->geom;
  if (!(d->flags & DVH_GEOMETRY_GIVEN)) {
    g.cylinders = g.heads = g.sectors = g.bps = 0;
    uint8_t p[64];
    if (scsi_mode_sense(h, name, p, sizeof p, 0x03, 0, verbosity) == 0) {
      g.sectors = p[10] << 8 | p[11];
      g.bps = p[12] << 8 | p[13];
    }
    if (scsi_mode_sense(h, name, p, sizeof p, 0x04, 0, verbosity) == 0) {
      g.cylinders = p[2] << 16 | p[3] << 8 | p[4];
      g.heads = p[5];
    }
  }
  if (!(d->flags & DVH_CAPACITY_GIVEN)) {
    int64_t last = 0;
    int32_t block_len = 0;
    int rc = scsi_read_capacity(h, name, &last, &block_len, verbosity);
    if (rc != 0) return rc;
    // The device's last block address may be anything: no signed overflow.
    const int64_t blocks = static_cast<int64_t>(static_cast<uint64_t>(last) + 1);
    g.capacity = blocks;
    if (g.bps == 0) g.bps = block_len;
    g.cap_bps = block_len;
    if (last != 0) d->raw_capacity = blocks;
  }
  if (!(d->flags & DVH_GEOMETRY_GIVEN) && g.cap_bps && g.cap_bps != g.bps) g.bps = g.cap_bps;
  d->geom_orig = g;
  return 0;
}
