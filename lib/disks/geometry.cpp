// Device geometry and the label pseudo-geometry; see geometry.h.
#include "disks/geometry.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/base/log.h"
#include "disks/ovlp.h"
#include "disks/say.h"
#include "disks/scsi.h"

namespace {

using disks_detail::say;

// These are big-endian reads for the SCSI mode page fields and little-endian reads for the
// system's geometry reply.
uint32_t be16(const uint8_t* b, int off) { return uint32_t{b[off]} << 8 | b[off + 1]; }
uint32_t be24(const uint8_t* b, int off) { return uint32_t{b[off]} << 16 | be16(b, off + 1); }
uint32_t le32(const uint8_t* b, int off) {
  return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 |
         uint32_t{b[off + 3]} << 24;
}
uint64_t le64(const uint8_t* b, int off) { return uint64_t{le32(b, off + 4)} << 32 | le32(b, off); }

// a x b x c, INT64_MAX when it does not fit.
int64_t mul3(int64_t a, int64_t b, int64_t c) {
  int64_t ab = 0, abc = 0;
  // The product saturates instead of wrapping. win32_geometry treats INT64_MAX as an answer that
  // overflowed.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return INT64_MAX;
  return abc;
}

// Blocks of a device whose last block address is `last`; 0 when the address
// cannot be one (all ones or beyond 63 bits).
int64_t blocks_after(int64_t last) { return last < 0 || last == INT64_MAX ? 0 : last + 1; }

// The value is clamped to the int range, so a 64-bit count that is too large becomes INT_MAX
// instead of wrapping.
int clamp_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// A dimension computed in floating point, truncated and kept within lim.
int64_t trunc_dim(double x, int lim) {
  // A NaN fails x >= 0 as well, so it gives 0 like a negative value.
  if (!(x >= 0)) return 0;  // NaN or negative
  return x >= lim ? lim : static_cast<int64_t>(x);
}

// A bytes-per-sector value above 4096 counts as unusable, like any dimension that is zero or
// negative.
bool unusable_geometry(const geometry& g) {
  return g.capacity <= 0 || g.cylinders <= 0 || g.heads <= 0 || g.sectors <= 0 || g.bps <= 0 ||
         g.bps > 4096;
}

void print_dims(int verbosity, int pcyl, int ncyl, int heads, int nsect, int64_t nblocks) {
  say(verbosity, 2, "    pcyl:    %d\n", pcyl);
  say(verbosity, 2, "    ncyl:    %d\n", ncyl);
  say(verbosity, 2, "    heads:   %d\n", heads);
  say(verbosity, 2, "    nsects:  %d\n", nsect);
  say(verbosity, 2, "    acyl:    %d\n", ALT_CYLINDERS);
  say(verbosity, 2, "    nblocks: %" PRId64 "\n", nblocks);
}

}  // namespace

int64_t box_square(int64_t nblocks, int* d1, int lim1, int* d2, int lim2, int* d3, int lim3) {
  // The three dimensions must arrive in descending order. make_pseudo_geometry arranges this
  // through big, mid and small.
  if (!(*d1 >= *d2)) assert_fail("ASSERT failed ", "*dim1 >= *dim2", 1, "disks", __LINE__);
  if (!(*d2 >= *d3)) assert_fail("ASSERT failed ", "*dim2 >= *dim3", 1, "disks", __LINE__);
  int64_t a = *d1, b = *d2, c = *d3;
  // Factors of two move from the largest dimension to the smallest.
  int i = 0;
  while (i < 62 && ((a >> i) & 1) == 0 && (a >> i) > lim1) ++i;
  a >>= i;
  // The shift of c saturates at INT64_MAX instead of overflowing.
  c = c > (INT64_MAX >> i) ? INT64_MAX : c << i;
  // When a limit is still exceeded, a is set to its limit and b is derived from nblocks / (lim1 *
  // c). If b is also too large, b is capped and c is derived from nblocks / (lim1 * lim2).
  if (a > lim1 || b > lim2 || c > lim3) {
    double x2 = static_cast<double>(nblocks) / (static_cast<double>(lim1) * static_cast<double>(c));
    double x3 = static_cast<double>(c);
    if (x2 > lim2) {
      x2 = lim2;
      x3 = static_cast<double>(nblocks) / (static_cast<double>(lim1) * lim2);
    }
    a = lim1;
    b = trunc_dim(x2, lim2);
    c = trunc_dim(x3, lim3);
  }
  a = std::min<int64_t>(a, lim1);
  b = std::min<int64_t>(b, lim2);
  c = std::min<int64_t>(c, lim3);
  *d1 = static_cast<int>(a);
  *d2 = static_cast<int>(b);
  *d3 = static_cast<int>(c);
  // The result is the box's block count, which can be below nblocks. The difference is the blocks
  // the label loses.
  return a * b * c;  // each at most 65535: no overflow
}

int fill_min_cylinders(uint64_t capacity, int* cyl, int* heads, int* sectors) {
  if (!(*cyl < SUN_MIN_CYL)) assert_fail("ASSERT failed ", "lcyl < SUN_MIN_CYL", 1, "disks", __LINE__);
  int64_t c = *cyl;
  int h = *heads, s = *sectors;
  // With no heads or sectors, there is nothing to divide by, so the function fails with 1 and
  // leaves the outputs untouched.
  if (h <= 0 || s <= 0) return 1;  // nothing to divide by
  auto per = [&](int hh, int ss) {
    return static_cast<int64_t>(std::min<uint64_t>(capacity / (uint64_t(hh) * uint64_t(ss)), INT64_MAX));
  };
  // Sectors are halved down to no fewer than 16, then heads down to no fewer than 2, until there
  // are 128 cylinders. Example: capacity 100000, heads 64, sectors 63 goes 50, then 97 cylinders
  // (sectors 16), then heads 32 gives 195.
  while (s > 16 && c < 128) {
    s = std::max(s / 2, 16);
    c = per(h, s);
  }
  while (h > 2 && c < 128) {
    h = std::max(h / 2, 2);
    c = per(h, s);
  }
  // Below SUN_MIN_CYL, the function still fails with 1 and the outputs are left as they came in.
  if (c < SUN_MIN_CYL) return 1;
  *cyl = clamp_int(c);
  *heads = h;
  *sectors = s;
  return 0;
}

int make_pseudo_geometry(geometry* g, int verbosity, int mode) {
  // get_disk_geometry passes mode 1 for geom and mode 2 for geom_orig.
  const int lim = mode == 1 ? GEOM_LIMIT_NEW : GEOM_LIMIT_OLD;
  int pcyl = static_cast<int>(static_cast<uint32_t>(g->cylinders));  // its low 32 bits
  int heads = g->heads, nsect = g->sectors;
  const int64_t orig = g->capacity;
  int64_t nblocks = orig;
  // Dimensions a label cannot be derived from (only a given capacity with a
  // missing mode page gets here with them): no division by zero.
  if (heads <= 0 || nsect < 0 || g->bps <= 0 || orig <= 0) return -1;

  // A failure to reach the minimum cylinder count makes the geometry unusable for a label.
  if (pcyl < SUN_MIN_CYL && fill_min_cylinders(static_cast<uint64_t>(orig), &pcyl, &heads, &nsect))
    return -1;
  int ncyl = pcyl - ALT_CYLINDERS;
  say(verbosity, 2, "Original pseudo-geometry:\n");
  print_dims(verbosity, pcyl, ncyl, heads, nsect, nblocks);

  // Sectors per track: kept when the box is within -1/32 .. +1/4 of the capacity.
  int64_t product = mul3(pcyl, heads, nsect);
  int64_t upper = 0;
  if (__builtin_add_overflow(orig, orig / 4, &upper)) upper = INT64_MAX;
  // Example: with a capacity of 1000000, a product from 968750 to 1250000 keeps nsect. Any other
  // product, or nsect 0, gets capacity / (pcyl * heads) instead.
  if (!(nsect > 0 && orig - orig / 32 <= product && product <= upper)) {
    const int64_t adjusted = orig / (int64_t{pcyl} * heads);
    say(verbosity, 1, "Mode sense page(3) reports nsect value as %d, adjusting it to %" PRId64 "\n",
        nsect, adjusted);
    nsect = clamp_int(adjusted);
    if (nsect <= 0) return -1;  // fewer blocks than one sector per track
    product = mul3(pcyl, heads, nsect);
  }

  // Whole cylinders within the capacity. The largest pcyl that fits is
  // computed at once (the box shrinks with every cylinder removed).
  if (product > orig) {
    say(verbosity, 2,
        "Computed capacity (%" PRId64 ") exceeds actual disk capacity (%" PRId64 "/0x%" PRIx64 ")\n",
        product, orig, static_cast<uint64_t>(orig));
    // pcyl becomes the largest whole count with heads * nsect blocks each that fits, and nblocks
    // counts only the data cylinders.
    pcyl = clamp_int(orig / (int64_t{heads} * nsect));
    if (pcyl < SUN_MIN_CYL) return -1;
    ncyl = pcyl - ALT_CYLINDERS;
    nblocks = mul3(ncyl, heads, nsect);
  }

  // This counts the dimensions over the limit. With two or more, the squaring cannot keep every
  // block, hence the warning.
  const int over = (pcyl > lim) + (nsect > lim) + (heads > lim);
  if (over >= 2) std::fputs("This disk is too big to label.  You will lose some blocks.\n", stderr);
  if (over >= 1) {
    // These comparisons order the three dimensions for box_square. Example: pcyl 100000, heads
    // 255, nsect 63 makes all three true, giving pcyl, heads, nsect.
    const bool a = heads < pcyl, b = nsect < pcyl, c = nsect < heads;
    int *big, *mid, *small;
    if (!a && !b && !c) {
      big = &nsect, mid = &heads, small = &pcyl;
    } else if (!a && !b && c) {
      big = &heads, mid = &nsect, small = &pcyl;
    } else if (!a && b && c) {
      big = &heads, mid = &pcyl, small = &nsect;
    } else if (a && !b && !c) {
      big = &nsect, mid = &pcyl, small = &heads;
    } else if (a && b && !c) {
      big = &pcyl, mid = &nsect, small = &heads;
    } else if (a && b && c) {
      big = &pcyl, mid = &heads, small = &nsect;
    } else {
      std::fputs("Label overflow adjustment", stderr);
      big = &heads, mid = &nsect, small = &pcyl;
    }
    nblocks = box_square(nblocks, big, lim, mid, lim, small, lim);
    if (nblocks != orig)
      say(verbosity, 2, "After adjusting geometry you lost %" PRId64 " of %" PRId64 " blocks.\n",
          orig - nblocks, orig);
  }

  ncyl = pcyl - ALT_CYLINDERS;
  // The capacity is recomputed from the final box, less the blocks that VHSIZE bytes of label take
  // at this sector size.
  nblocks = mul3(ncyl, heads, nsect) - VHSIZE / g->bps;
  say(verbosity, 2, "\nPsuedo-geometry after \"box squaring\" and accounting for label:\n");
  print_dims(verbosity, pcyl, ncyl, heads, nsect, nblocks);
  say(verbosity, 3, "\nCapacity computation:\n");
  say(verbosity, 3, "    nblocks = (ncyl(%d) * heads(%d) * nsects(%d))\n", ncyl, heads, nsect);
  say(verbosity, 3, "              - (VHSIZE(%d) / bps(%d))\n", VHSIZE, g->bps);
  say(verbosity, 3, "            = %" PRId64 "\n", nblocks);

  // cylinders now holds the data cylinders (pcyl minus ALT_CYLINDERS), not the physical count.
  g->cylinders = ncyl;
  g->sectors = nsect;
  g->heads = heads;
  g->capacity = nblocks;
  say(verbosity, 2, "After adjusting geometry (%s) and reserving cylinders, you lost %" PRId64
      " blocks.\n", mode == 1 ? "new" : "old", orig - nblocks);
  return 0;
}

int win32_geometry(HANDLE h, const char* name, dvhinfo* d, int64_t* count, int verbosity) {
  (void)name;
  int err = 0;
  // The block comes from the shared I/O pool. Its reply is copied out before ovlp_put returns the
  // block to the pool.
  ovlp* o = ovlp_get(DRIVE_GEOMETRY_SIZE, &err, "geom");
  if (!o) return err ? err : GEOMETRY_BAD_ANSWER;
  DWORD got = 0;
  int stage = OVLP_DONE;
  err = ovlp_ioctl(h, o, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, o->buffer, DRIVE_GEOMETRY_SIZE,
                   &got, &stage);
  uint8_t a[DRIVE_GEOMETRY_SIZE] = {};
  if (stage == OVLP_DONE) std::memcpy(a, o->buffer, std::min<DWORD>(got, sizeof a));
  ovlp_put(o);
  if (stage != OVLP_DONE) {
    if (stage == OVLP_ISSUE)
      say(verbosity, 0, "DeviceIoControl failed, error %d\n", err);
    else if (stage == OVLP_WAIT)
      say(verbosity, 0, "Wait failed, error %d\n", err);
    else
      say(verbosity, 0, "get result failed, error %d", err);
    // A failed call returns the error it reported, or GEOMETRY_BAD_ANSWER when that error is 0.
    return err ? err : GEOMETRY_BAD_ANSWER;
  }
  if (got != DRIVE_GEOMETRY_SIZE) {
    say(verbosity, 0, "\tBad size %d on disk geometry, should be %d\n", static_cast<int>(got),
        DRIVE_GEOMETRY_SIZE);
    return GEOMETRY_BAD_ANSWER;
  }
  const uint64_t cylinders = le64(a, 0);
  // These are the offsets of the system's DISK_GEOMETRY: cylinders at 0, then heads per cylinder,
  // sectors per track and bytes per sector at 12, 16 and 20.
  const uint32_t heads = le32(a, 12), sectors = le32(a, 16), bps = le32(a, 20);
  if (cylinders > INT64_MAX || heads > INT32_MAX || sectors > INT32_MAX || bps > INT32_MAX)
    return GEOMETRY_BAD_ANSWER;
  const int64_t product = mul3(static_cast<int64_t>(cylinders), heads, sectors);
  if (product == INT64_MAX) return GEOMETRY_BAD_ANSWER;
  d->geom.cylinders = static_cast<int64_t>(cylinders);
  d->geom.heads = static_cast<int32_t>(heads);
  d->geom.sectors = static_cast<int32_t>(sectors);
  d->geom.bps = static_cast<int32_t>(bps);
  *count = product;
  return 0;
}

void xyratex_bps_handling(HANDLE, const char*, dvhinfo* d, int verbosity) {
  geometry& g = d->geom;
  // A geometry that was given, or one with no sector size yet, is left as it stands.
  if ((d->flags & DVH_GEOMETRY_GIVEN) || g.bps == 0) return;
  // When READ CAPACITY reported a block length that differs from page 3's sector size, the block
  // length wins.
  if (g.cap_bps != 0 && g.cap_bps != g.bps) {
    say(verbosity, 0, "\nxyratex_bps_handling: overriding page3 bps (%d) with capacity bps (%d)\n",
        g.bps, g.cap_bps);
    g.bps = g.cap_bps;
  }
}

int get_disk_geometry(HANDLE h, const char* name, dvhinfo* d, int verbosity) {
  say(verbosity, 3, "get_disk_geometry: %s called\n", name);
  std::memset(&d->geom_orig, 0, sizeof d->geom_orig);
  geometry& g = d->geom;
  if (!(d->flags & DVH_GEOMETRY_GIVEN)) {
    g.cylinders = 0;
    g.heads = g.sectors = g.bps = 0;
    uint8_t p[256];
    // Mode page 3 gives sectors per track and bytes per sector. When the page cannot be read, they
    // stay 0.
    if (scsi_mode_sense(h, name, p, 255, 0x03, 0, verbosity) == 0) {
      g.sectors = static_cast<int32_t>(be16(p, 10));
      g.bps = static_cast<int32_t>(be16(p, 12));
    }
    xyratex_bps_handling(h, name, d, verbosity);
    // Mode page 4 gives the cylinders (24 bits) and the heads (one byte).
    if (scsi_mode_sense(h, name, p, 255, 0x04, 0, verbosity) == 0) {
      g.cylinders = be24(p, 2);
      g.heads = p[5];
    }
  }
  if (!(d->flags & DVH_CAPACITY_GIVEN)) {
    int64_t last = 0, count = 0;
    int32_t block_len = 0;
    // READ CAPACITY is tried first. On failure, the system geometry supplies the block count and
    // the block length stays 0.
    int rc = scsi_read_capacity(h, name, &last, &block_len, verbosity);
    if (rc != 0) {
      rc = win32_geometry(h, name, d, &count, verbosity);
      if (rc != 0) {
        say(verbosity, 2, "get_disk_geometry: %s status %d\n", name, rc);
        return rc;
      }
      last = count - 1;  // the system's product counts blocks
      block_len = 0;
    }
    // The count of blocks is the last address plus one. Example: last 1999 gives 2000.
    g.capacity = blocks_after(last);
    if (g.bps == 0) g.bps = block_len;
    g.cap_bps = block_len;
    // The system's figures overwrite the dimensions taken from the mode pages, and last is taken
    // from their product.
    if (unusable_geometry(g)) {
      rc = win32_geometry(h, name, d, &count, verbosity);
      say(verbosity, 2, "get_disk_geometry: Win32 %s status %d\n", name, rc);
      if (rc != 0) return rc;
      last = count - 1;
    }
    // raw_capacity is set only when a nonzero last block was found. Otherwise it keeps its earlier
    // value.
    if (last != 0) d->raw_capacity = blocks_after(last);
    xyratex_bps_handling(h, name, d, verbosity);
    if (unusable_geometry(g)) {
      say(verbosity, 1,
          "get_disk_geometry: %s: invalid geometry: spt=%d tpc=%d cylinders=%" PRId64
          " bps=%d capacity=%" PRId64 "\n",
          name, g.sectors, g.heads, g.cylinders, g.bps, g.capacity);
      return -2;
    }
  }
  // The pseudo-geometry is made from a copy of the device geometry. geom_orig is squared with the
  // old limits only when geom succeeded with the new ones.
  d->geom_orig = g;
  int rc = make_pseudo_geometry(&g, verbosity, 1);
  if (rc == 0) rc = make_pseudo_geometry(&d->geom_orig, verbosity, 2);
  say(verbosity, 3, "get_disk_geometry: end %s status %d\n", name, rc);
  return rc;
}
