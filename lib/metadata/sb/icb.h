// Info control block (ICB): the first 512 bytes of the metadata stripe
// group. It names the file system, its block size and stripe-group count,
// the metadata and journal groups, and where each fixed metadata area lies
// (offsets in file-system blocks). Every integer is a big-endian u32.
//
// icb_t is the decoded (host-order) form; icb_encode / icb_decode are the one
// pair of conversions. icb_incore is the process-wide copy in the on-disk
// form (512 bytes, 4096-aligned, owned here) that each build, check or print
// replaces. Those run in one thread at a time (server start, the debugger),
// while the server's threads may read the copy without a lock: a copy in use
// is never edited or freed. One with the same bytes is kept; another is
// replaced by a new copy published whole, and the one replaced stays
// allocated for the process.
//
// Block I/O of the ICB and superblock readers goes through meta_io_hook
// (the arguments and result of PioIO); when no hook is set, PioIO itself.
// The ICB has a plain and a stripe-aligned copy: its own transfers name
// their place (PioIO_placed; a hook learns it from meta_io_aligned), so the
// flag that every other metadata transfer follows changes only when
// icb_check has found what the disk shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Metadata I/O seam ----
using meta_io_fn = int (*)(int pio_fd, uint64_t offset, void* buffer, int length, int flags);
extern meta_io_fn meta_io_hook;
void meta_io_hook_set(meta_io_fn hook);
// One transfer through the hook (PioIO when none is set): bytes moved or -1.
int meta_io(int pio_fd, uint64_t offset, void* buffer, int length, int flags);
// For a hook: whether the transfer it serves lies in the stripe-aligned data
// area (the place an ICB transfer names, else force_stripe_alignment).
int meta_io_aligned();

// ---- On-disk form ----
constexpr size_t ICB_SIZE = 512;
constexpr char ICB_MARKER_PLAIN[] = "XrFs$$20";    // written without stripe alignment
constexpr char ICB_MARKER_ALIGNED[] = "XrFs$$22";  // written with force_stripe_alignment
constexpr char ICB_MARKER_BIG[] = "XrFs$$44";      // written with big inodes (takes precedence)
enum : size_t {
  ICB_FS_MARKER_OFF = 0,
  ICB_FSNAME_OFF = 8,
  ICB_FSBSIZE_OFF = 264,
  ICB_NUMPARTS_OFF = 268,
  ICB_META_ROOT_OFF = 272,
  ICB_JOURNAL_ROOT_OFF = 276,
  ICB_RESERVED_OFF = 280,
  ICB_INODE_OFFS_OFF = 284,
  ICB_ARB_OFFS_OFF = 288,
  ICB_CFGI_OFFS_OFF = 292,
  ICB_DISKI_OFFS_OFF = 296,
  ICB_PARTI_OFFS_OFF = 300,
  ICB_SB_OFFS_OFF = 304,
  ICB_FL_OFFS_OFF = 308,
  ICB_JOURNAL_OFFS_OFF = 312,
  ICB_DATA_OFFS_OFF = 316,
  ICB_SUM_OFF = 320,
};
constexpr size_t ICB_FSNAME_SIZE = 256;

struct icb_t {
  char icb_fs_marker[8];
  char icb_fsname[ICB_FSNAME_SIZE];  // always terminated after decode
  uint32_t icb_fsbsize;
  uint32_t icb_numparts;
  uint32_t icb_meta_root;
  uint32_t icb_journal_root;
  uint32_t icb_reserved;
  uint32_t icb_inode_offs;
  uint32_t icb_arb_offs;
  uint32_t icb_cfgi_offs;
  uint32_t icb_diski_offs;
  uint32_t icb_parti_offs;
  uint32_t icb_sb_offs;
  uint32_t icb_fl_offs;
  uint32_t icb_journal_offs;
  uint32_t icb_data_offs;
  uint32_t icb_sum;
};

// Decodes 512 bytes (the name is cut to 255 characters and terminated).
void icb_decode(const uint8_t* block, icb_t* out);
// Writes 512 bytes: the fields, zeroed reserved bytes, and icb_sum chosen so
// that meta_cksum of the block is 0 (the in icb_sum is ignored).
void icb_encode(const icb_t* in, uint8_t* block);

// Area placement in bytes from the start of the group for block size bs.
struct icb_layout_t {
  uint64_t sb, arb, cfgi, diski, parti, fl, journal, data;
};
icb_layout_t icb_layout(uint32_t bs);
// A complete ICB for these values (marker from the flags, areas from bs).
void icb_make(icb_t* out, const char* fsname, uint32_t bs, uint32_t shift, uint32_t nparts,
              int meta_root, int journal_root, int aligned, int big);

// ---- Check bits ----
enum : uint32_t {
  ICB_ERR_CORRUPT = 0x1,
  ICB_ERR_FSNAME = 0x2,
  ICB_ERR_BSIZE = 0x4,
  ICB_ERR_NUMPARTS = 0x8,
  ICB_ERR_META_ROOT = 0x10,
  ICB_ERR_ARB = 0x20,
  ICB_ERR_CFGI = 0x40,
  ICB_ERR_DISKI = 0x80,
  ICB_ERR_PARTI = 0x100,
  ICB_ERR_INODE = 0x200,
  ICB_ERR_JOURNAL_ROOT = 0x400,
  ICB_ERR_JOURNAL = 0x800,
  ICB_ERR_JOURNAL_SIZE = 0x1000,
  ICB_ERR_RESERVED = 0x2000,
  ICB_ERR_SB = 0x4000,
  ICB_ERR_FL = 0x8000,
  ICB_ERR_STRIPE_ALIGN = 0x10000,
  ICB_ERR_COMPAT22 = 0x20000,
  ICB_ERR_ALIGNED_COPY = 0x100000,  // taken from the stripe-aligned place
};

// The in-core copy (512 bytes, on-disk form) or null.
extern uint8_t* icb_incore;
// Stripe-group count recorded by the last icb_verify.
extern uint32_t icb_sg_count;

// Builds icb_incore from the run-time values unless keep; when write, writes
// it into block 0 (both places when force_stripe_alignment is set). 0 or -1.
// A copy marked "XrFs$$44" or "XrFs$$22", which icb_check reads at the
// stripe-aligned place, is not written without force_stripe_alignment: -1
// (with a message at level 3), nothing written and icb_incore unchanged.
int icb_build(int pio_fd, uint32_t stripe_groups, int write, int keep);
// Reads and checks the ICB; sets force_stripe_alignment to what the disk
// shows (once, when the check ends) and leaves the copy read in icb_incore.
// The check bits (0 good) or -1; a check that finds no copy (or cannot read
// one) leaves the copy in use and force_stripe_alignment as they were.
int icb_check(int pio_fd, uint32_t stripe_groups);
// icb_check on the metadata group, then cfg_partition_totals. 0, or -1 with
// *bits and errno 9, 5 or 22.
int icb_verify(uint32_t stripe_groups, int* bits);
// "ICB Check Error: " and the texts of the bits into text (size >= 512).
void icbError(uint32_t bits, char* text, int size);
// Why an ICB block (512 bytes) may not be used: null when it bears one of
// the three markers and sums to 0, else a text naming the first defect.
const char* icb_block_fault(const uint8_t* block);
// Reads and prints the ICB of the metadata group. The block read becomes
// icb_incore only when it is sound (icb_block_fault); a damaged block or a
// failed read leaves the copy in use as it was.
void icbPrint(FILE* out);
// Prints an ICB already in memory (512 bytes), in icbPrint's format.
void icb_print_block(FILE* out, const uint8_t* block);
uint64_t icb_reserved_value();

#ifdef XRFS_TESTING
void icb_reset_for_test();
#endif
