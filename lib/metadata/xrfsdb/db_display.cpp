// The debugger's SHOW displays: inodes (converted and on-disk), the inode
// extent list chain, an inode's file-relative block map, a stripe group's
// allocation bitmap and information record, raw blocks and the free-inode
// list. Each writes to the stream it is given; errors go to standard error.
//
// ShowAlloc records each group's bitmap location the first time it shows it
// and keeps it for the process (db_abm_of). Buffers are released before a
// display returns. Single-threaded, no lock.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/freelist/fl.h"
#include "metadata/sb/icb.h"
#include "metadata/inode/inodeprint.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/status.h"
#include "xrfsdb.h"
#include "xrfsdb_int.h"

static const char kSource[] = "xrfsdb";
// An address keeps its block index in the low 47 bits; this mask takes that index alone.
constexpr uint64_t kIndexMask = (uint64_t{1} << 47) - 1;
// The stripe-group field of an address, bits 55 through 62; kept in place when only the index part
// of a key is rewritten.
constexpr uint64_t kSgBits = uint64_t{0xff} << 55;

// One bitmap record for each group an 8-bit group field can name; a record whose inode is 0 has
// not been looked up yet.
static db_abm_t db_abm[256];

// Null for any group outside 0..255, so callers must check before use.
db_abm_t* db_abm_of(int group) { return group >= 0 && group < 256 ? &db_abm[group] : nullptr; }

static char db_printable(uint8_t c) { return c >= 0x20 && c < 0x7f ? char(c) : '.'; }

// 16 bytes a line: the line's label, pairs of bytes, and (with text) the
// characters after each full line.
static void db_hex_lines(FILE* out, const uint8_t* p, uint32_t len, const char* label_fmt,
                         uint64_t label_base, bool text) {
  // The text column for the current line; it is printed only after a full 16-byte line, so a
  // trailing partial line (20 bytes gives 16 plus 4) ends with no text and no newline.
  char chars[17];
  for (uint32_t i = 0; i < len; ++i) {
    if (i % 16 == 0) fprintf(out, label_fmt, label_base + i);
    // Bytes print in pairs with a space after each odd one: 00 01 02 03 prints as "0001 0203 ".
    fprintf(out, (i % 2 == 0) ? "%02x" : "%02x ", p[i]);
    chars[i % 16] = db_printable(p[i]);
    if (text && i % 16 == 15) {
      chars[16] = 0;
      fprintf(out, " |%s\n", chars);
    }
  }
}

// Reads block into a fresh buffer; null after the message (prefix names the
// display) when it cannot.
static uint8_t* db_read_for(const char* who, int group, uint64_t block) {
  // The buffer belongs to the caller on success and must go back through db_block_free.
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    fprintf(stderr, "%s: Malloc of buf failed!\n", who);
    return nullptr;
  }
  int error = 0;
  int got = db_read_block(group, block, buf, &error);
  // Anything short of a whole file-system block counts as a failed read; the buffer is released
  // here so the caller sees only null.
  if (got != FsBlockSize) {
    fprintf(stderr, "%s: PioIO read of stripe %d block %" PRId64 " xfered (%d) errno (%d)\n", who,
            group, int64_t(block), got, error);
    db_block_free(buf);
    return nullptr;
  }
  return buf;
}

// Returns out, so the result can go straight into a printf argument; "?" stands in when the time
// cannot be converted or formatted.
static const char* db_time_text(uint32_t secs, char* out, size_t size) {
  time_t t = time_t(secs);
  struct tm tmv;
  if (!localtime_r(&t, &tmv) || strftime(out, size, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
    snprintf(out, size, "?");
  return out;
}

// False for every value while PerfectFitSize is 0 or negative, so then every base and length gets
// the '*' mark below.
static bool db_perfect(uint64_t v) { return PerfectFitSize > 0 && v % uint64_t(PerfectFitSize) == 0; }

// The inode an extent-list key names: the key's index bits shifted left by
// IEL_BASE (kept to 47 bits), its stripe-group bits in place. The converted
// display and the list walk name the same inode for every inode size.
static uint64_t db_iel_inode(uint64_t key) {
  // With IEL_BASE at 4, a key whose index bits are 0x10 names inode 0x100 in the same stripe
  // group; bits shifted past bit 46 are dropped by the second mask.
  return (((key & kIndexMask) << IEL_BASE) & kIndexMask) | (key & kSgBits);
}

void idinode_print(FILE* out, const idinode_t* r) {
  char mk[8];
  // The 16-bit marker is split high byte first, so marker_text sees it in on-disk order.
  uint8_t m2[2] = {uint8_t(r->idi_marker_st >> 8), uint8_t(r->idi_marker_st)};
  fprintf(out, "  idi_marker_st     = 0x%x %s\n", r->idi_marker_st, marker_text(m2, 2, mk));
  fprintf(out, "  idi_attr_flags    = 0x%x\n", r->idi_attr_flags);
  fprintf(out, "  idi_user_flags    = 0x%x\n", r->idi_user_flags);
  fprintf(out, "  idi_expandsize    = 0x%x\n", r->idi_expandsize);
  fprintf(out, "  idi_flags         = 0x%x\n", r->idi_flags);
  fprintf(out, "  idi_mode          = 0%o\n", r->idi_mode);
  fprintf(out, "  idi_nchildren     = 0x%x\n", r->idi_nchildren);
  fprintf(out, "  idi_nsubdirs      = 0x%x\n", r->idi_nsubdirs);
  fprintf(out, "  idi_uid           = 0x%x\n", r->idi_uid);
  fprintf(out, "  idi_gid           = 0x%x\n", r->idi_gid);
  fprintf(out, "  idi_gen           = 0x%x\n", r->idi_gen);
  fprintf(out, "  idi_dm_events     = 0x%x\n", r->idi_dm_events);
  char tt[64];
  const struct {
    const char* name;
    const idinode_time_t* t;
  } times[] = {{"atime", &r->idi_atime}, {"mtime", &r->idi_mtime}, {"ctime", &r->idi_ctime}};
  // Each time is printed as raw seconds, its local-time text, then nanoseconds.
  for (const auto& t : times) {
    fprintf(out, "  idi_%s.tv_sec  = 0x%08x (%s)\n", t.name, t.t->tv_sec,
            db_time_text(t.t->tv_sec, tt, sizeof tt));
    fprintf(out, "  idi_%s.tv_nsec = 0x%08x\n", t.name, t.t->tv_nsec);
  }
  // A zero creation time is shown as "not set" rather than as the epoch.
  fprintf(out, "  idi_crttime       = 0x%08x (%s)\n", r->idi_crttime,
          r->idi_crttime ? db_time_text(r->idi_crttime, tt, sizeof tt) : "not set");
  fprintf(out, "  idi_affinity      = 0x%" PRIx64 "\n", r->idi_affinity);
  fprintf(out, "  idi_size          = 0x%" PRIx64 "\n", r->idi_size);
  fprintf(out, "  idi_blocks        = 0x%" PRIx64 "\n", r->idi_blocks);
  const uint64_t next = db_iel_inode(r->idi_nextiel);
  fprintf(out, "  idi_nextiel       = 0x%" PRIx64 "\t(0x%" PRIx64 " / %" PRId64 ")\n",
          r->idi_nextiel, next, int64_t(next));
  fprintf(out, "  idi_seqno         = 0x%" PRIx64 "\n", r->idi_seqno);
  fprintf(out, "  idi_xattr_blk     = 0x%" PRIx64 "\n", r->idi_xattr_blk);
  // This field is shown only when the file system uses big inodes.
  if (big_inodes) fprintf(out, "  idi_ntsec_key     = 0x%" PRIx64 "\n", r->idi_ntsec_key);
  fprintf(out, "\n  Extended attribute area =\n");
  const bool big_area = (r->idi_flags & DI_FLAG_BIGXATTR) != 0;
  // The attribute area length depends on the big-attribute flag and is capped at IDI_AREA_SIZE, so
  // the dump never reads past the union.
  uint32_t alen = big_area ? xattr_chain_length : xattr_base_length;
  if (alen > IDI_AREA_SIZE) alen = IDI_AREA_SIZE;
  db_hex_lines(out, r->idi_u.idi_area, alen, "%03" PRIx64 ":  ", 0, true);
  // With a big attribute area the union holds attributes only, so no extent slots are listed.
  if (big_area) {
    fprintf(out, "\n");
  } else {
    fprintf(out, "\n\n  Extents =\n");
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      const idinode_ext_t& e = r->idi_u.x.idi_ext[i];
      // All-zero slots are unused and skipped; a slot is shown if any field is set.
      if (e.flags == 0 && e.sg == 0 && e.frblock == 0 && e.base == 0 && e.end == 0) continue;
      fprintf(out, "        [ %d ] flags     = 0x%x\n", i, e.flags);
      // The sg field packs the stripe group in its low 9 bits and the depth in the 7 bits above
      // them.
      fprintf(out, "        [ %d ] sg        = 0x%x\n", i, e.sg & 0x1ff);
      fprintf(out, "        [ %d ] depth     = 0x%x\n", i, (e.sg >> 9) & 0x7f);
      // w is the count of characters printed, used to pad data extents out to column 32.
      int w = fprintf(out, "        [ %d ] frblock   = 0x%" PRIx64, i, e.frblock);
      if (e.flags == EXT_FLAG_DATA) {
        // A negative width (a line already past 32) pads by the excess, as
        // printf takes it for a left-justified field.
        fprintf(out, "%*s", 32 - w, "");
        // Shows first block, last block and count: frblock 0, base 100, end 109 prints ( 0 - 9 =
        // 10 ).
        fprintf(out, "\t\t( %" PRId64 " - %" PRId64 " = %" PRId64 " )\n", int64_t(e.frblock),
                int64_t(e.frblock + e.end - e.base), int64_t(e.end - e.base + 1));
      } else {
        fprintf(out, "\n");
      }
      // A '*' marks a base that is not a multiple of PerfectFitSize; the end line marks the extent
      // length (end - base + 1) the same way.
      fprintf(out, "        [ %d ] base     %c= 0x%" PRIx64 "\n", i, db_perfect(e.base) ? ' ' : '*',
              e.base);
      fprintf(out, "        [ %d ] end      %c= 0x%" PRIx64 "\n\n", i,
              db_perfect(e.end - e.base + 1) ? ' ' : '*', e.end);
    }
  }
  uint8_t e2[2] = {uint8_t(r->idi_marker_en >> 8), uint8_t(r->idi_marker_en)};
  fprintf(out, "  idi_marker_en     = 0x%x %s\n", r->idi_marker_en, marker_text(e2, 2, mk));
}

// Every inode slot of the current block, converted (print_raw false) or as
// stored. A slot the codec refuses is never shown as a converted record: its
// refusal is named and the slot shown as stored.
static void db_show_block_slots(FILE* out, const char* who, bool print_raw) {
  // Zero or oversize slot size would make the slot loop below empty or read past the block, so
  // nothing is read.
  if (binodeblksize == 0 || binodeblksize > uint32_t(FsBlockSize)) {
    fprintf(stderr, "%s: inode geometry not set\n", who);
    return;
  }
  uint8_t* buf = db_read_for(who, db_sg, db_block);
  if (!buf) return;
  // On a failed record allocation nothing is printed, but the block buffer is still freed.
  auto* rec = static_cast<idinode_t*>(xr_alloc(8, sizeof(idinode_t), kSource, __LINE__));
  if (rec) {
    fprintf(out, "StripeGroup %d  Disk Block %" PRId64 ":\n", db_sg, int64_t(db_block));
    // Only whole slots are shown: FsBlockSize 4096 with 512-byte slots gives 8 slots at offsets 0
    // to 3584; a tail shorter than a slot is skipped.
    for (uint32_t off = 0; off + binodeblksize <= uint32_t(FsBlockSize); off += binodeblksize) {
      // Byte address on the device: the block number shifted by FsBlockShift plus the slot offset.
      fprintf(out, "Inode at byte addr: 0x%016" PRIx64 "\n", (db_block << FsBlockShift) + off);
      const char* why = nullptr;
      // Cleared for every slot, so a conversion starts from zero and not from the previous slot's
      // record.
      std::memset(rec, 0, sizeof *rec);
      if (print_raw) {
        binode_print(out, buf + off);
      } else if (int r = binode_convert(buf + off, rec, &why); r != 0) {
        fprintf(out, "Inode not converted (%d): %s; as stored:\n", r, why ? why : "refused");
        binode_print(out, buf + off);
      } else {
        idinode_print(out, rec);
      }
      fprintf(out, "\n\n");
    }
    xr_free(rec, kSource, __LINE__);
  }
  db_block_free(buf);
}

void ShowInode(FILE* out, uint64_t n) {
  // Inode 0 first prints a table for inode 0xFFFFFFFF under each shift i from 0 to 10: ipbs is
  // 2^i, ipb is 512 times that (i 3 gives 8 and 4096), seek is physblk times ipb and max# is seek
  // / 512.
  if (n == 0) {
    const uint64_t v = 0xFFFFFFFFull;
    fprintf(out, "Inode #: 0x%" PRIx64 "\n", v);
    for (int i = 0; i <= 10; ++i) {
      const uint64_t ipbs = uint64_t{1} << i;
      const uint64_t ipb = 512 * ipbs;
      const uint64_t ielbase = v >> IEL_BASE;
      const uint64_t physblk = ielbase + ((v & IEL_IDX_MASK) >> i);
      const uint32_t offset = uint32_t((v & (ipbs - 1)) * binodeblksize);
      const uint64_t seek = physblk * ipb;
      fprintf(out, "%6d ipb/%4d ipbs/%2d ", int(ipb), int(ipbs), i);
      fprintf(out, "ielbase/0x%08" PRIx64 " physblk/0x%08" PRIx64 "offset/0x%05x ", ielbase,
              physblk, offset);
      fprintf(out, "seek/0x%012" PRIx64 "/%14" PRId64 " ", seek, int64_t(seek));
      fprintf(out, "max#/%14" PRId64 "\n", int64_t(seek / 512));
    }
    fprintf(out, "\n");
  }
  // In this mode n is not used: the slots of the current block (db_sg, db_block) are shown
  // instead.
  if (db_inode_kind == 2) {
    db_show_block_slots(out, "ShowInode", false);
    return;
  }
  const uint64_t key = (n & kIndexMask) >> IEL_BASE;
  inode_location_t loc{};
  // Without inode geometry the location stays zeroed, and zeros are printed.
  if (binodeblksize != 0) loc = inode_locate(n);
  fprintf(out, "ShowInode 0x%" PRIx64, n);
  fprintf(out, " (IelKey: 0x%" PRIx64 ", Sg: %d, Block: 0x%" PRIx64 ", ByteOffset: %d)\n\n", key,
          int(loc.sg), loc.fs_block, int(loc.byte_offset));
  idinode_t* rec = xrfsdb_getinode(n, nullptr);
  uint64_t current = n;
  // Follows the extender chain through at most DB_MAX_EXTENDERS records; a link of 0 or back to
  // the same inode ends it, and a longer loop is cut off by the count.
  for (int hops = 0; rec && hops < DB_MAX_EXTENDERS; ++hops) {
    if (hops > 0)
      fprintf(out, "\nShowInode 0x%" PRIx64 " Extender Inode 0x%" PRIx64 "\n", n, current);
    idinode_print(out, rec);
    uint64_t next = db_extender_of(rec);
    if (next == 0 || next == current) break;
    current = next;
    rec = xrfsdb_getinode(next, rec);  // releases rec on failure
  }
  // rec is null here when a read failed, since the failed read already released it.
  if (rec) xr_free(rec, kSource, __LINE__);
}

void ShowOnDisk(FILE* out, uint64_t n) {
  if (db_inode_kind == 2) {
    db_show_block_slots(out, "ShowOnDisk", true);
    return;
  }
  // A nonzero n dumps that inode's slot as stored; n 0 prints the geometry values instead.
  if (n != 0) {
    if (binodeblksize == 0 || binodeblksize > uint32_t(FsBlockSize)) {
      fprintf(stderr, "PioIO read of on-disk inode [%" PRId64 "] failed - errno (%d)\n",
              int64_t(n), int(W_EINVAL));
      return;
    }
    auto* buf = static_cast<uint8_t*>(db_block_alloc());
    if (!buf) {
      fprintf(stderr, "Cannot Mbufalloc space for the on-disk inode.\n");
      return;
    }
    inode_location_t loc = inode_locate(n);
    int error = 0;
    // The slot must also lie wholly inside the block read; both a short read and an out-of-block
    // offset give the same message, with W_EIO when the read left no error number.
    if (db_read_block(int(loc.sg), loc.fs_block, buf, &error) != FsBlockSize ||
        loc.byte_offset > uint32_t(FsBlockSize) - binodeblksize) {
      fprintf(stderr, "PioIO read of on-disk inode [%" PRId64 "] failed - errno (%d)\n",
              int64_t(n), error ? error : int(W_EIO));
    } else {
      binode_print(out, buf + loc.byte_offset);
    }
    db_block_free(buf);
    return;
  }
  fprintf(out, "\nSome important variables:\n\n");
  fprintf(out, "\tbinodeblksize ................ %d\n", int(binodeblksize));
  fprintf(out, "\tmaxinodes .................... %d\n", int(FL_BITS));
  fprintf(out, "\tmaxinodeshift/IEL_BASE ....... %d\n", int(IEL_BASE));
  fprintf(out, "\tmaxinodemask/IEL_IDX_MASK .... 0x%x\n", unsigned(IEL_IDX_MASK));
  fprintf(out, "\tFsBlockSize .................. %d\n", FsBlockSize);
  fprintf(out, "\tInodesPerFsBlock ............. %d\n", InodesPerFsBlock);
  fprintf(out, "\tInodeFsBlockShift ............ %d\n", InodeFsBlockShift);
  fprintf(out, "\tFL_BITS ...................... %d\n", int(FL_BITS));
  fprintf(out, "\tFL_BYTES ..................... %d\n", int(FL_BITS / 8));
  fprintf(out, "\tSIZEOF_FLBLOCK_STRUCT ........ %d\n", int(FL_BITS / 8 + 8));
  fprintf(out, "\tsizeof(binode_t) ............. %d\n", int(BINODE_T_SIZE));
  fprintf(out, "\txattr_base_length ............ %d\n", int(xattr_base_length));
  fprintf(out, "\txattr_chain_length ........... %d\n", int(xattr_chain_length));
  fprintf(out, "\tsizeof(binode_ext_t) ......... %d\n", int(BINODE_EXT_SIZE));
}

void ShowIel(FILE* out) {
  auto* rec = static_cast<idinode_t*>(xr_alloc(8, sizeof(idinode_t), kSource, __LINE__));
  if (!rec) {
    fprintf(stderr, "ShowIel: Mbufalloc failed -%s.\n", winsim::crt_strerror(W_ENOMEM));
    return;
  }
  // The walk starts at inode 2; prev is the key of the inode before, so the first line shows 0.
  uint64_t n = 2, prev = 0;
  // Each list inode is visited at most once: a chain that comes back to an
  // inode already shown is damaged and would never end.
  std::unordered_set<uint64_t> seen;
  while (n != 0) {
    // The same record buffer is reused for each inode in the list.
    rec = xrfsdb_getinode(n, rec);
    if (!rec) return;  // released by the failed read
    const uint64_t key = rec->idi_nextiel;
    const uint64_t next = db_iel_inode(key);
    // Each line: the key that led here, this inode, its own key, and the inode that key names.
    fprintf(out, "Iel/0x%010" PRIx64 " (0x%010" PRIx64 ")  NextIel/0x%010" PRIx64 " (0x%010" PRIx64
            ")\n", prev, n, key, next);
    seen.insert(n);
    // next is checked against inodes already shown before moving on; a key naming inode 0 ends the
    // walk through the loop test.
    if (seen.count(next) != 0) break;
    prev = key;
    n = next;
  }
  xr_free(rec, kSource, __LINE__);
}

namespace {
// One data extent: the inode asked for, the base or extender inode holding it, its first and last
// file-relative block, and its slot in the holder.
struct frblk_entry {
  uint64_t requested, holder, first, last;
  int slot;
};
}  // namespace

// The entry list of ShowFrBlk, from the run-time heap: room for 11 at first,
// doubled when full. The debugger cannot go on without it: a failed
// allocation ends the process.
static frblk_entry* db_frblk_room(frblk_entry* list, size_t* room, size_t used) {
  if (list && used < *room) return list;
  // Room grows 11, 22, 44 and on; the list is returned unchanged while room is left.
  const size_t want = list ? *room * 2 : 11;
  auto* grown = static_cast<frblk_entry*>(std::realloc(list, want * sizeof(frblk_entry)));
  if (!grown) {
    fprintf(stderr, "ShowFrBlk: Unable to malloc %" PRId64 " bytes\n",
            int64_t(want * sizeof(frblk_entry)));
    // realloc keeps the old block on failure, so it is freed here before the process exits.
    std::free(list);
    exit(1);
  }
  *room = want;
  return grown;
}

void ShowFrBlk(FILE* out, uint64_t n) {
  fprintf(out, "\n\nShowFrBlk %" PRId64 "\n\n", int64_t(n));
  size_t room = 0, used = 0;
  frblk_entry* list = db_frblk_room(nullptr, &room, 0);
  idinode_t* rec = xrfsdb_getinode(n, nullptr);
  uint64_t current = n;
  for (int hops = 0; rec && hops < DB_MAX_EXTENDERS; ++hops) {
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      if (!db_ext_is_data(rec, i)) continue;
      const idinode_ext_t& e = rec->idi_u.x.idi_ext[i];
      list = db_frblk_room(list, &room, used);
      // last is first plus the extent length minus one, as in idinode_print's range.
      list[used++] = {n, current, e.frblock, e.frblock + e.end - e.base, i};
    }
    uint64_t next = db_extender_of(rec);
    if (next == 0 || next == current) break;
    current = next;
    rec = xrfsdb_getinode(next, rec);
  }
  if (rec) xr_free(rec, kSource, __LINE__);
  // stable_sort keeps chain order for extents that start at the same block.
  std::stable_sort(list, list + used,
                   [](const frblk_entry& a, const frblk_entry& b) { return a.first < b.first; });
  for (size_t i = 0; i < used; ++i) {
    const frblk_entry& e = list[i];
    int w = fprintf(out, "%4d: 0x%" PRIx64 "/0x%" PRIx64 " [ %d ] 0x%" PRIx64, int(i), e.requested,
                    e.holder, e.slot, e.first);
    // Short lines are padded to 24 characters so the ranges line up.
    if (w < 24) fprintf(out, "%*s", 24 - w, "");
    fprintf(out, "\t\t( %" PRId64 " - %" PRId64 " = %" PRId64 " )", int64_t(e.first),
            int64_t(e.last), int64_t(e.last - e.first + 1));
    // Overlap marks against sorted neighbours: ranges 0-9 then 5-12 put "!>" on the first line and
    // "<!" on the second.
    if (i > 0 && !(list[i - 1].last < e.first)) fprintf(out, "<! ");
    if (i + 1 < used && !(list[i + 1].first > e.last)) fprintf(out, "!> ");
    fprintf(out, "\n");
  }
  std::free(list);
}

// Prints only the header line; no directory contents are read.
void ShowDir(FILE* out, uint64_t n) { fprintf(out, "ShowDir %" PRId64 "\n", int64_t(n)); }

// Reads the 512-byte record for group from the metadata stripe group and returns 0, -1 on a failed
// read, -2 on a bad checksum, or -3 when no buffer could be had.
int db_read_parti(int group, uint8_t* rec, int* error) {
  icb_t icb;
  icb_decode(icb_incore, &icb);
  // Records lie 512 bytes apart from the partition-table block: table offset 10, group 9 and
  // 4096-byte blocks give byte 45568, block 11, offset 512.
  const uint64_t byte = uint64_t(icb.icb_parti_offs) * uint64_t(FsBlockSize) + uint64_t(group) * 512;
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    *error = W_ENOMEM;
    return -3;
  }
  int got = db_read_block(meta_sg_index, byte >> FsBlockShift, buf, error);
  if (got != FsBlockSize) {
    if (*error == 0) *error = W_EIO;
    db_block_free(buf);
    return -1;
  }
  std::memcpy(rec, buf + (byte & uint64_t(FsBlockSize - 1)), 512);
  db_block_free(buf);
  // A good record sums to 0 under meta_cksum.
  return meta_cksum(rec, 512) == 0 ? 0 : -2;
}

void ShowAlloc(FILE* out, int group, uint64_t bit) {
  fprintf(out, "ShowAlloc\n");
  if (group < 0 || group >= NumParts || !PartTable) return;
  // The bit number becomes a bitmap byte, then a bitmap block: bit 40000 is byte 5000, block 1
  // with 4096-byte blocks.
  const uint64_t byte = bit >> 3;
  const uint64_t b = byte >> FsBlockShift;
  if (b > PartTable[group].total_blocks) return;
  fprintf(out, "ShowAlloc:  stripegroup %d block %" PRId64 "\n", group, int64_t(bit));
  db_abm_t* abm = db_abm_of(group);
  if (!abm) return;
  // The bitmap's inode and extent are looked up only the first time this group is shown; later
  // calls use the saved record.
  if (abm->inode == 0) {
    if (!icb_incore) {
      fprintf(out, "ShowAlloc: ICB not initialized!\n");
      return;
    }
    uint8_t parti[512];
    int error = 0;
    int rc = db_read_parti(group, parti, &error);
    if (rc == -3) {
      fprintf(out, "ShowAlloc: Malloc of partip failed!\n");
      return;
    }
    if (rc == -1) {
      fprintf(out, "ShowAlloc: parti read failed - %d\n", error);
      return;
    }
    if (rc == -2) {
      fprintf(out, "ShowAlloc: parti checksum bad\n");
      return;
    }
    char name[513];
    // The partition name fills bytes 72 to 511; it is copied and terminated so strcmp cannot run
    // past it.
    std::memcpy(name, parti + 72, 512 - 72);
    name[512 - 72] = 0;
    // A name that differs from the configured table means the record is not this group's, so no
    // bitmap is read.
    if (std::strcmp(name, PartTable[group].name) != 0) {
      fprintf(out, "ShowAlloc: partition names do not match!\n");
      return;
    }
    // The bitmap's inode number is a big-endian 64-bit value at byte 24 of the record.
    const uint64_t inode = md::get_be64(parti, 24);
    fprintf(out, "ShowAlloc:  getting inode %" PRIu64 "\n", inode);
    idinode_t* rec = xrfsdb_getinode(inode, nullptr);
    if (!rec) return;
    // The bitmap lies where the inode's first extent says; an inode whose
    // first slot is no data extent (or that has no extents) names no blocks.
    if (!db_ext_is_data(rec, 0)) {
      fprintf(stderr, "ShowAlloc: inode %" PRIu64 " has no data extent\n", inode);
      xr_free(rec, kSource, __LINE__);
      return;
    }
    const idinode_ext_t& e = rec->idi_u.x.idi_ext[0];
    abm->inode = inode;
    // Only the low 9 bits of sg are the stripe group; the bits above hold the depth.
    abm->sg = int(e.sg & 0x1ff);
    abm->base = e.base;
    abm->end = e.end;
    abm->length = rec->idi_size;  // whole: a bitmap may pass 4 GiB
    xr_free(rec, kSource, __LINE__);
  }
  fprintf(out, "ShowAlloc: base %" PRId64 " end %" PRId64 "\n", int64_t(abm->base),
          int64_t(abm->end));
  // b is relative to the extent, so it must fall within base..end; an inverted extent rejects
  // every block.
  if (abm->end < abm->base || b >= abm->end - abm->base + 1) {
    fprintf(stderr, "Block  %" PRId64 " is not in range\n", int64_t(bit));
    return;
  }
  fprintf(out, "ShowAlloc: getting bm disk block %" PRId64 " physblk %" PRId64 "\n", int64_t(b),
          int64_t(abm->base + b));
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    fprintf(out, "Malloc of bm_buf failed!\n");
    return;
  }
  // At most length bytes are shown in all, counted from the first block shown; the walk also stops
  // at the extent's end or a failed read.
  uint64_t left = abm->length;
  uint64_t bits_shown = 0;
  for (uint64_t d = abm->base + b; d <= abm->end && left > 0; ++d) {
    int error = 0;
    int got = db_read_block(abm->sg, d, buf, &error);
    if (got != FsBlockSize) {
      fprintf(stderr, "PioIO read of stripe %d block %" PRId64 " xfered (%d) errno (%d)\n", abm->sg,
              int64_t(d), got, error);
      break;
    }
    const uint32_t show = uint32_t(left < uint64_t(FsBlockSize) ? left : uint64_t(FsBlockSize));
    for (uint32_t i = 0; i < show; ++i) {
      if (i % 16 == 0) {
        // Labels count bits from 0 at the first block shown, 128 bits for each 16-byte line, not
        // from the requested bit.
        fprintf(out, "\n%016" PRIx64 ":  ", bits_shown);
        bits_shown += 128;
      }
      fprintf(out, (i % 2 == 0) ? "%02x" : "%02x ", buf[i]);
    }
    left -= show;
  }
  db_block_free(buf);
}

void ShowSg(FILE* out, int group) {
  if (!icb_incore) {
    fprintf(stderr, "ShowSg: ICB not initialized!\n");
    return;
  }
  if (group < 0 || group >= NumParts) {
    fprintf(stderr, "ShowSg: Bad stripe group number\n");
    return;
  }
  uint8_t p[512];
  int error = 0;
  int rc = db_read_parti(group, p, &error);
  if (rc == -3) {
    fprintf(stderr, "ShowSg: Malloc of partip failed!\n");
    return;
  }
  if (rc == -1) {
    fprintf(stderr, "ShowSg: parti read failed - %d\n", error);
    return;
  }
  if (rc == -2) {
    fprintf(stderr, "ShowSg: parti checksum bad\n");
    return;
  }
  // Room for the marker text of the 8-byte marker.
  char mk[16];
  char name[512 - 72 + 1];
  std::memcpy(name, p + 72, 512 - 72);
  name[512 - 72] = 0;
  fprintf(out, "Parti Block for StripeGroup %d\n\n", group);
  // Every field is read big-endian at its fixed byte offset in the record.
  fprintf(out, "  parti_marker     = 0x%" PRIx64 " %s\n", md::get_be64(p, 0), marker_text(p, 8, mk));
  fprintf(out, "  parti_off        = 0x%" PRIx64 "\n", md::get_be64(p, 8));
  fprintf(out, "  parti_size       = 0x%" PRIx64 "\n", md::get_be64(p, 16));
  fprintf(out, "  parti_inode      = 0x%" PRIx64 "\n", md::get_be64(p, 24));
  fprintf(out, "  parti_base       = 0x%" PRIx64 "\n", md::get_be64(p, 32));
  fprintf(out, "  parti_end        = 0x%" PRIx64 "\n", md::get_be64(p, 40));
  fprintf(out, "  parti_depth      = 0x%x\n", md::get_be32(p, 48));
  fprintf(out, "  parti_breadth    = 0x%x\n", md::get_be32(p, 56));
  fprintf(out, "  parti_sum        = 0x%x\n", md::get_be32(p, 60));
  fprintf(out, "  parti_sg         = 0x%x\n", md::get_be32(p, 64));
  fprintf(out, "  parti_rsvd1      = 0x%x\n", md::get_be32(p, 68));
  fprintf(out, "  parti_name       = %s\n", name);
}

void ShowRawBlock(FILE* out, int group, uint64_t block, int bytes, int header) {
  // One file-system block is read: a count beyond it (or below 0) shows the
  // whole block.
  if (bytes <= 0 || bytes > FsBlockSize) bytes = FsBlockSize;
  uint8_t* buf = db_read_for("ShowRawBlock", group, block);
  if (!buf) return;
  if (header) fprintf(out, "StripeGroup %d  Disk Block %" PRId64 ":\n", group, int64_t(block));
  // Line labels are device byte addresses: the block shifted by FsBlockShift plus the offset in
  // it.
  db_hex_lines(out, buf, uint32_t(bytes), "%016" PRIx64 ":  ", block << FsBlockShift, true);
  db_block_free(buf);
}

void ShowFl(FILE* out, int mode) {
  if (!icb_incore) {
    fprintf(stderr, "ShowFl: ICB not initialized!\n");
    return;
  }
  const uint32_t cbs = db_cache_block_size();
  // u is the count of cache blocks per file-system block; the free-list root's address is in cache
  // blocks, so 8192-byte blocks (u 4) with offset 3 give index 12.
  const uint64_t u = uint64_t(FsBlockSize) / cbs;
  icb_t icb;
  icb_decode(icb_incore, &icb);
  uint64_t root = 0;
  // A negative group or one past 8 bits, or an index past 47 bits, has no cache address and the
  // walk is not started.
  if (meta_sg_index < 0 || !db_cache_address(uint64_t(meta_sg_index), uint64_t(icb.icb_fl_offs) * u, &root)) {
    fprintf(stderr, "ShowFl: metadata stripe group %d, free list block %" PRIu64 ": no block address\n",
            meta_sg_index, uint64_t(icb.icb_fl_offs));
    return;
  }
  // The cache is made (or remade for a new block size) before the tree reads through it.
  if (get_db_phys_cache() < 0) return;
  if (!(SIZEOF_FLBLOCK_STRUCT >= MIN_FLBLOCK_STRUCT_SIZE))
    assert_fail("ASSERT failed ", "SIZEOF_FLBLOCK_STRUCT >= MIN_FLBLOCK_STRUCT_SIZE", 1, kSource,
                __LINE__);
  // A physical-block tree whose node size is the cache block size, so each node is one cache entry
  // read through dbbt_phys_ops.
  xrbt_tree_t tree{};
  tree.kind = XRBT_KIND_PB;
  tree.bsize = cbs;
  tree.trace_mask = 0;
  tree.record_size = SIZEOF_FLBLOCK_STRUCT;
  tree.ops = &dbbt_phys_ops;
  // The transfer buffer is made here, so an allocation failure stops the display before the walk
  // starts.
  if (!db_fs_buffer()) return;
  // Mode 0 prints the free-list records; any other mode prints the tree's blocks from the root's
  // index.
  if (mode == 0)
    fl_print_list(out, &tree, &root);
  else
    fl_print_bt_blocks(out, &tree, &root, uint64_t(icb.icb_fl_offs) * u, mode);
}

#ifdef XRFS_TESTING
// Clears every group's bitmap record, so the next ShowAlloc looks each one up again.
void db_display_reset_for_test() { std::memset(db_abm, 0, sizeof db_abm); }
#endif
