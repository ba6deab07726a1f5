// Info control block: codec, placement, build, check, verify and printer.
#include "metadata/sb/icb.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "winsim/status.h"

using md::get_be32;
using md::put_be32;

meta_io_fn meta_io_hook = nullptr;
uint8_t* icb_incore = nullptr;
uint32_t icb_sg_count = 0;
static uint64_t g_icb_reserved = 0;

void meta_io_hook_set(meta_io_fn hook) { meta_io_hook = hook; }

int meta_io(int pio_fd, uint64_t offset, void* buffer, int length, int flags) {
  meta_io_fn hook = meta_io_hook;
  return hook ? hook(pio_fd, offset, buffer, length, flags)
              : PioIO(pio_fd, offset, buffer, length, flags);
}

uint64_t icb_reserved_value() { return g_icb_reserved; }

// The place an ICB transfer of this thread names for the hook (-1 outside
// one).
static thread_local int t_icb_place = -1;

int meta_io_aligned() {
  const int place = t_icb_place;
  return place >= 0 ? place : stripe_alignment_forced();
}

// One transfer of block 0 at the plain or the stripe-aligned place: the ICB
// has a copy at each, read and written one after the other. The physical
// I/O layer (or the hook, through meta_io_aligned) is told the place, so
// force_stripe_alignment, which every other metadata transfer follows,
// changes only when the check has found what the disk shows.
static int icb_io(int pio_fd, void* buffer, int length, int flags, int aligned) {
  meta_io_fn hook = meta_io_hook;
  if (hook) {
    t_icb_place = aligned ? 1 : 0;
    const int rc = hook(pio_fd, 0, buffer, length, flags);
    t_icb_place = -1;
    return rc;
  }
  return PioIO_placed(pio_fd, 0, buffer, length, flags,
                      aligned ? PIO_PLACE_ALIGNED : PIO_PLACE_PLAIN);
}

// ---- Codec ----

static const size_t kWordOffsets[] = {
    ICB_FSBSIZE_OFF,     ICB_NUMPARTS_OFF,    ICB_META_ROOT_OFF, ICB_JOURNAL_ROOT_OFF,
    ICB_RESERVED_OFF,    ICB_INODE_OFFS_OFF,  ICB_ARB_OFFS_OFF,  ICB_CFGI_OFFS_OFF,
    ICB_DISKI_OFFS_OFF,  ICB_PARTI_OFFS_OFF,  ICB_SB_OFFS_OFF,   ICB_FL_OFFS_OFF,
    ICB_JOURNAL_OFFS_OFF, ICB_DATA_OFFS_OFF,  ICB_SUM_OFF,
};

static uint32_t* word_fields(icb_t* t, int i) {
  uint32_t* f[] = {&t->icb_fsbsize,    &t->icb_numparts,    &t->icb_meta_root,
                   &t->icb_journal_root, &t->icb_reserved,  &t->icb_inode_offs,
                   &t->icb_arb_offs,   &t->icb_cfgi_offs,   &t->icb_diski_offs,
                   &t->icb_parti_offs, &t->icb_sb_offs,     &t->icb_fl_offs,
                   &t->icb_journal_offs, &t->icb_data_offs, &t->icb_sum};
  return f[i];
}

void icb_decode(const uint8_t* block, icb_t* out) {
  std::memcpy(out->icb_fs_marker, block + ICB_FS_MARKER_OFF, 8);
  std::memcpy(out->icb_fsname, block + ICB_FSNAME_OFF, ICB_FSNAME_SIZE);
  out->icb_fsname[ICB_FSNAME_SIZE - 1] = 0;
  for (int i = 0; i < 15; ++i) *word_fields(out, i) = get_be32(block, kWordOffsets[i]);
}

void icb_encode(const icb_t* in, uint8_t* block) {
  std::memset(block, 0, ICB_SIZE);
  std::memcpy(block + ICB_FS_MARKER_OFF, in->icb_fs_marker, 8);
  size_t n = strnlen(in->icb_fsname, ICB_FSNAME_SIZE - 1);
  std::memcpy(block + ICB_FSNAME_OFF, in->icb_fsname, n);
  icb_t copy = *in;
  for (int i = 0; i < 14; ++i) put_be32(block, kWordOffsets[i], *word_fields(&copy, i));
  put_be32(block, ICB_SUM_OFF, 0);
  put_be32(block, ICB_SUM_OFF, 0u - meta_cksum(block, ICB_SIZE));
}

// ---- Placement ----

static uint64_t next_area(uint64_t p, uint64_t n, uint64_t bs) { return (p + bs + n - 1) / bs * bs; }

icb_layout_t icb_layout(uint32_t bs) {
  icb_layout_t l{};
  if (bs == 0) return l;
  l.sb = (uint64_t{524288} + bs - 1) / bs * bs;
  l.arb = next_area(l.sb, 512, bs);
  l.cfgi = next_area(l.arb, 512, bs);
  l.diski = next_area(l.cfgi, 65536, bs);
  l.parti = next_area(l.diski, 262144, bs);
  l.fl = next_area(l.parti, 262144, bs);
  l.journal = next_area(l.fl, 512, bs);
  l.data = next_area(l.journal, 512, bs);
  return l;
}

void icb_make(icb_t* out, const char* fsname, uint32_t bs, uint32_t shift, uint32_t nparts,
              int meta_root, int journal_root, int aligned, int big) {
  std::memset(out, 0, sizeof *out);
  const char* marker = big ? ICB_MARKER_BIG : aligned ? ICB_MARKER_ALIGNED : ICB_MARKER_PLAIN;
  std::memcpy(out->icb_fs_marker, marker, 8);
  if (fsname) std::strncpy(out->icb_fsname, fsname, ICB_FSNAME_SIZE - 1);
  out->icb_fsbsize = bs;
  out->icb_numparts = nparts;
  out->icb_meta_root = static_cast<uint32_t>(meta_root);
  out->icb_journal_root = static_cast<uint32_t>(journal_root);
  icb_layout_t l = icb_layout(bs);
  out->icb_sb_offs = static_cast<uint32_t>(l.sb >> shift);
  out->icb_arb_offs = static_cast<uint32_t>(l.arb >> shift);
  out->icb_cfgi_offs = static_cast<uint32_t>(l.cfgi >> shift);
  out->icb_diski_offs = static_cast<uint32_t>(l.diski >> shift);
  out->icb_parti_offs = static_cast<uint32_t>(l.parti >> shift);
  out->icb_fl_offs = static_cast<uint32_t>(l.fl >> shift);
  out->icb_journal_offs = static_cast<uint32_t>(l.journal >> shift);
  out->icb_data_offs = static_cast<uint32_t>(l.data >> shift);
}

// ---- In-core copy ----

// The superblock, journal and recovery code find their areas through
// icb_incore without a lock, from the server's threads, while a second
// start builds or checks the ICB again. So a copy in use is never edited or
// freed: one with the same bytes is kept as it is, another is replaced by a
// new copy published whole, and the copies it replaces stay allocated for
// the process (a reader may still hold one; a new copy comes only with an
// ICB that changed).
static std::vector<uint8_t*> g_replaced;

static uint8_t* new_copy() {
  uint8_t* p = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, ICB_SIZE));
  if (p) std::memset(p, 0, ICB_SIZE);
  return p;
}

// Makes block (512 bytes) the copy in use. 0, or -1 when memory runs out
// (the copy in use then stays).
static int adopt_incore(const uint8_t* block) {
  uint8_t* current = __atomic_load_n(&icb_incore, __ATOMIC_ACQUIRE);
  if (current && std::memcmp(current, block, ICB_SIZE) == 0) return 0;
  uint8_t* copy = new_copy();
  if (!copy) return -1;
  std::memcpy(copy, block, ICB_SIZE);
  if (current) g_replaced.push_back(current);
  __atomic_store_n(&icb_incore, copy, __ATOMIC_RELEASE);
  return 0;
}

// The run-time block size when it can hold an ICB, else 0.
static uint32_t block_size() {
  return FsBlockSize >= static_cast<int32_t>(ICB_SIZE) ? static_cast<uint32_t>(FsBlockSize) : 0;
}

static bool marker_is(const uint8_t* block, const char* marker) {
  return std::memcmp(block + ICB_FS_MARKER_OFF, marker, 8) == 0;
}
// A marker whose readers take the copy at the stripe-aligned place.
static bool marker_aligned(const uint8_t* block) {
  return marker_is(block, ICB_MARKER_ALIGNED) || marker_is(block, ICB_MARKER_BIG);
}

int icb_build(int pio_fd, uint32_t stripe_groups, int write, int keep) {
  // A copy marked "XrFs$$44" (big inodes) or "XrFs$$22" sends icb_check, and
  // with it every later metadata transfer, to the stripe-aligned place: it
  // is written only by a build that writes that place too, with forced
  // stripe alignment. Refused before anything changes.
  const int forced = stripe_alignment_forced();
  const bool fresh = !keep || !icb_incore;
  const bool aligned_marker = fresh ? big_inodes || forced : marker_aligned(icb_incore);
  if (write && aligned_marker && !forced) {
    xr_msg_text(MSG_ERROR,
                "icb_build: an ICB marked \"XrFs$$44\" or \"XrFs$$22\" is read at its stripe-aligned "
                "place; it is written only with forced stripe alignment.\n");
    return -1;
  }
  if (fresh) {
    icb_t t;
    icb_make(&t, lib_settings.fs_name, static_cast<uint32_t>(FsBlockSize),
             static_cast<uint32_t>(FsBlockShift), stripe_groups, meta_sg_index, journal_sg_index,
             forced, big_inodes);
    uint8_t block[ICB_SIZE];
    icb_encode(&t, block);
    if (adopt_incore(block) != 0) return -1;
  }
  if (!write) return 0;
  uint32_t bs = block_size();
  if (bs == 0) return -1;
  uint8_t* buf = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, bs));
  if (!buf) return -1;
  int rc = -1;
  if (icb_io(pio_fd, buf, static_cast<int>(bs), PIO_READ, forced) == static_cast<int>(bs)) {
    std::memcpy(buf, icb_incore, ICB_SIZE);
    bool ok = true;
    // The plain place first, so a reader without alignment finds it too.
    if (forced)
      ok = icb_io(pio_fd, buf, static_cast<int>(bs), PIO_WRITE, 0) == static_cast<int>(bs);
    if (ok && icb_io(pio_fd, buf, static_cast<int>(bs), PIO_WRITE, forced) == static_cast<int>(bs))
      rc = 0;
  }
  XR_FREE(buf);
  return rc;
}

// Field checks of step 5 against the run-time configuration.
static uint32_t check_fields(const uint8_t* block, uint32_t stripe_groups) {
  icb_t t;
  icb_decode(block, &t);
  uint32_t bits = 0;
  if (std::strncmp(t.icb_fsname, lib_settings.fs_name, 255) != 0) bits |= ICB_ERR_FSNAME;
  if (t.icb_fsbsize != static_cast<uint32_t>(FsBlockSize)) bits |= ICB_ERR_BSIZE;
  if (t.icb_numparts != stripe_groups) bits |= ICB_ERR_NUMPARTS;
  if (t.icb_meta_root != static_cast<uint32_t>(meta_sg_index)) bits |= ICB_ERR_META_ROOT;
  if (t.icb_journal_root != static_cast<uint32_t>(journal_sg_index)) bits |= ICB_ERR_JOURNAL_ROOT;
  if (t.icb_inode_offs != 0) bits |= ICB_ERR_INODE;
  icb_layout_t l = icb_layout(static_cast<uint32_t>(FsBlockSize));
  int shift = FsBlockShift;
  auto bytes = [shift](uint32_t blocks) { return uint64_t{blocks} << shift; };
  if (bytes(t.icb_sb_offs) != l.sb) bits |= ICB_ERR_SB;
  if (bytes(t.icb_arb_offs) != l.arb) bits |= ICB_ERR_ARB;
  if (bytes(t.icb_cfgi_offs) != l.cfgi) bits |= ICB_ERR_CFGI;
  if (bytes(t.icb_diski_offs) != l.diski) bits |= ICB_ERR_DISKI;
  if (bytes(t.icb_parti_offs) != l.parti) bits |= ICB_ERR_PARTI;
  if (bytes(t.icb_fl_offs) != l.fl) bits |= ICB_ERR_FL;
  if (bytes(t.icb_journal_offs) != l.journal) bits |= ICB_ERR_JOURNAL;
  return bits;
}

// icb_check's steps; *aligned receives the stripe alignment found. The
// copy found becomes icb_incore (whatever the bits); a check that finds
// none, or cannot read, leaves the copy in use as it was.
static int check_at(int pio_fd, uint32_t stripe_groups, int* aligned) {
  *aligned = 0;
  uint32_t bs = block_size();
  if (bs == 0 || FsBlockShift < 0 || FsBlockShift > 31) return -1;
  uint8_t* buf = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, bs));
  if (!buf) return -1;
  uint8_t copy[ICB_SIZE];
  bool have_copy = false;
  uint32_t bits = 0;
  int result = -1;
  auto read_block = [&]() {
    if (icb_io(pio_fd, buf, static_cast<int>(bs), PIO_READ, *aligned) != static_cast<int>(bs))
      return false;
    if (meta_cksum(buf, ICB_SIZE) != 0) bits |= ICB_ERR_CORRUPT;
    return true;
  };
  auto take = [&]() {
    std::memcpy(copy, buf, ICB_SIZE);
    have_copy = true;
  };
  do {
    if (!read_block()) break;
    if (marker_is(buf, ICB_MARKER_PLAIN)) {
      take();
    } else {
      if (marker_aligned(buf))
        take();
      else
        bits |= ICB_ERR_CORRUPT;
      *aligned = 1;
      if (!read_block()) break;  // now at the stripe-aligned place
      if (marker_aligned(buf)) {
        if (!have_copy || std::memcmp(copy, buf, ICB_SIZE) != 0) {
          take();
          bits |= ICB_ERR_ALIGNED_COPY | ICB_ERR_CORRUPT;
        }
      } else if (have_copy) {
        bits |= ICB_ERR_ALIGNED_COPY | ICB_ERR_CORRUPT;
      } else {
        break;  // neither place holds an ICB
      }
      if (bits != 0 && !(bits & ICB_ERR_ALIGNED_COPY)) {
        result = static_cast<int>(bits);
        break;
      }
    }
    bits |= check_fields(copy, stripe_groups);
    result = static_cast<int>(bits);
  } while (false);
  XR_FREE(buf);
  if (have_copy && adopt_incore(copy) != 0) return -1;
  return result;
}

int icb_check(int pio_fd, uint32_t stripe_groups) {
  // The alignment the disk shows becomes force_stripe_alignment once the
  // check has found a copy: the flag other threads' transfers follow never
  // passes through a value the disk does not show. A check that finds none
  // or cannot read (a second start of a running file system meeting an I/O
  // error) leaves the alignment in force, and with it where every metadata
  // transfer goes.
  int aligned = 0;
  const int result = check_at(pio_fd, stripe_groups, &aligned);
  if (result >= 0) set_stripe_alignment_forced(aligned);
  return result;
}

int icb_verify(uint32_t stripe_groups, int* bits) {
  icb_sg_count = stripe_groups;
  const int fd = meta_sg_index >= 0 && static_cast<uint32_t>(meta_sg_index) < stripe_groups
                     ? pio_table_fd(meta_sg_index)
                     : -1;
  if (fd < 0) {
    *bits = -1;
    errno = W_EBADF;
    return -1;
  }
  int r = icb_check(fd, stripe_groups);
  if (r < 0) {
    *bits = -1;
    errno = W_EIO;
    return -1;
  }
  if (cfg_partition_totals() != 0) {
    *bits = -1;
    errno = W_EBADF;
    return -1;
  }
  *bits = r;
  if (r != 0) {
    errno = W_EINVAL;
    return -1;
  }
  return 0;
}

static const struct {
  uint32_t bit;
  const char* text;
} kIcbTexts[] = {
    {0x2, "[File System name mismatch] "},   {0x4, "[FS block size mismatch] "},
    {0x8, "[StripeGroup count mismatch] "},  {0x10, "[Metadata root mismatch] "},
    {0x20, "[ARB block offset mismatch] "},  {0x40, "[CfgInfo offset mismatch] "},
    {0x80, "[DiskInfo offset mismatch] "},   {0x100, "[StripeGroup offset mismatch] "},
    {0x200, "[Inode offset mismatch] "},     {0x400, "[Journal root mismatch] "},
    {0x800, "[Journal offset mismatch] "},   {0x1000, "[Journal size mismatch] "},
    {0x2000, "[Reserved] "},                 {0x4000, "[SB offset mismatch] "},
    {0x8000, "[FL offset mismatch] "},       {0x10000, "[StripeAlignment config mismatch] "},
    {0x20000, "[HYFS 2.2 compatability mismatch] "},
};

void icbError(uint32_t bits, char* text, int size) {
  if (!text) return;
  if (size < 512) {
    fprintf(stderr, "icbError: status_string too short (len=%d)\n", size);
    return;
  }
  std::strcpy(text, "ICB Check Error: ");
  if (bits & ICB_ERR_CORRUPT) {
    std::strcat(text, "[ICB Corrupt] ");
    return;
  }
  for (const auto& t : kIcbTexts)
    if (bits & t.bit) std::strcat(text, t.text);  // all texts together fit 512 bytes
}

void icb_print_block(FILE* out, const uint8_t* block) {
  icb_t t;
  icb_decode(block, &t);
  char mk[16];
  fprintf(out, "\nInfo Control Block\n");
  fprintf(out, "    icb_fs_marker    = 0x%" PRIx64 " %s\n", md::get_be64(block, 0),
          marker_text(block, 8, mk));
  fprintf(out, "    icb_fsname       = %s\n", t.icb_fsname);
  fprintf(out, "    icb_fsbsize      = 0x%x\n", t.icb_fsbsize);
  fprintf(out, "    icb_numparts     = 0x%x\n", t.icb_numparts);
  fprintf(out, "    icb_meta_root    = 0x%x\n", t.icb_meta_root);
  fprintf(out, "    icb_journal_root = 0x%x\n", t.icb_journal_root);
  fprintf(out, "    icb_inode_offs   = 0x%x\n", t.icb_inode_offs);
  fprintf(out, "    icb_sb_offs      = 0x%x\n", t.icb_sb_offs);
  fprintf(out, "    icb_arb_offs     = 0x%x\n", t.icb_arb_offs);
  fprintf(out, "    icb_cfgi_offs    = 0x%x\n", t.icb_cfgi_offs);
  fprintf(out, "    icb_diski_offs   = 0x%x\n", t.icb_diski_offs);
  fprintf(out, "    icb_parti_offs   = 0x%x\n", t.icb_parti_offs);
  fprintf(out, "    icb_fl_offs      = 0x%x\n", t.icb_fl_offs);
  fprintf(out, "    icb_journal_offs = 0x%x\n", t.icb_journal_offs);
  fprintf(out, "    icb_data_offs    = 0x%x\n", t.icb_data_offs);
  fprintf(out, "    icb_sum          = 0x%x ", t.icb_sum);
  uint32_t sum = meta_cksum(block, ICB_SIZE);
  if (sum == 0)
    fprintf(out, "(okay)\n");
  else
    fprintf(out, "**INCORRECT** (0x%x)\n", sum);
}

const char* icb_block_fault(const uint8_t* block) {
  if (!marker_is(block, ICB_MARKER_PLAIN) && !marker_aligned(block)) return "ICB marker corrupt";
  if (meta_cksum(block, ICB_SIZE) != 0) return "ICB checksum corrupt";
  return nullptr;
}

void icbPrint(FILE* out) {
  uint8_t copy[ICB_SIZE];
  uint32_t bs = block_size();
  uint8_t* buf = bs ? static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, bs)) : nullptr;
  if (!buf) {
    fprintf(stderr, "icbPrint: Can't Mbufalloc space for the io buffer\n");
    return;
  }
  int fd = pio_table_fd(meta_sg_index);
  if (icb_io(fd, buf, static_cast<int>(bs), PIO_READ, stripe_alignment_forced()) !=
      static_cast<int>(bs)) {
    char err[256];
    fprintf(stderr, "PioIo Read of ICB failed - %s\n", last_error_text(err, sizeof err));
    XR_FREE(buf);
    return;
  }
  std::memcpy(copy, buf, ICB_SIZE);
  XR_FREE(buf);
  icb_print_block(out, copy);
  // The other displays find every metadata area through the copy: a damaged
  // block is shown, never put to that use.
  if (const char* why = icb_block_fault(copy)) {
    fprintf(stderr, "icbPrint: %s; the ICB in use is not replaced\n", why);
    return;
  }
  if (adopt_incore(copy) != 0) fprintf(stderr, "Can't Mbufalloc space for the Icb\n");
}

#ifdef XRFS_TESTING
void icb_reset_for_test() {
  XR_FREE(icb_incore);
  icb_incore = nullptr;
  for (uint8_t* copy : g_replaced) XR_FREE(copy);
  g_replaced.clear();
  meta_io_hook = nullptr;
  icb_sg_count = 0;
  g_icb_reserved = 0;
}
#endif
