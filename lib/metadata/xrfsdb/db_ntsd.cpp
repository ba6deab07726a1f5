// The debugger's display of the NT security descriptors the file system
// keeps: an index file (a B-tree of 8-byte records keyed by descriptor key,
// each the big-endian file block where the descriptor begins) and a data
// file holding the self-relative descriptors (little-endian). A key's high
// word is the descriptor's length, its low word the CRC-32 of its bytes.
//
// Every offset, size and count inside a descriptor is outside input: SIDs,
// ACLs and ACEs are read only inside the descriptor's length. Buffers are
// released before each call returns. sb_lock is taken for writing around
// the superblock read; nothing else is locked (single-threaded debugger).
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "disks/crc.h"
#include "disks/dump.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/sb.h"
#include "server/cfgtables.h"
#include "server/rdwrlk.h"
#include "winsim/errors.h"
#include "winsim/status.h"
#include "xrfsdb.h"
#include "xrfsdb_int.h"

static const char kSource[] = "xrfsdb_ntsd";
// Largest descriptor read; Windows limits a descriptor to 64 KiB, so a key
// claiming more is damaged and is not allowed to size an allocation.
constexpr uint64_t kMaxDescriptor = uint64_t{1} << 20;

void le16_read(const uint8_t* p, uint16_t* out) { *out = uint16_t(p[0] | (p[1] << 8)); }
// Assembles the value byte by byte, low byte first, so the result does not depend on the host's
// byte order.
void le32_read(const uint8_t* p, uint32_t* out) {
  *out = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Bounded little-endian reads: 0 outside the len bytes.
static uint16_t rd16(const uint8_t* p, uint32_t len, uint32_t off) {
  // The test is written as len - off rather than off + 2 so that a huge offset cannot wrap around;
  // with len 8 and off 7 only one byte is left, so 0 is returned.
  uint16_t v = 0;
  if (off <= len && len - off >= 2) le16_read(p + off, &v);
  return v;
}
static uint32_t rd32(const uint8_t* p, uint32_t len, uint32_t off) {
  uint32_t v = 0;
  if (off <= len && len - off >= 4) le32_read(p + off, &v);
  return v;
}

// Byte 0 of a SID is its revision, byte 1 its count of subauthorities, bytes 2-7 a big-endian
// 48-bit authority, and each subauthority after that is 32-bit little-endian. The first test makes
// sure every subauthority lies inside sid_len; for example, a count of 2 needs at least 16 bytes.
// The text goes into out, which holds DB_SID_TEXT_SIZE bytes, and out is returned so the call can
// sit inside a printf argument.
char* sid_text(const uint8_t* sid, uint32_t sid_len, char* out) {
  if (sid_len < 8 || uint32_t(sid[1]) * 4 > sid_len - 8) {
    snprintf(out, DB_SID_TEXT_SIZE, "Invalid SID");
    return out;
  }
  uint64_t auth = 0;
  for (int i = 2; i < 8; ++i) auth = (auth << 8) | sid[i];
  // Revision 1 with authority 5 prints "S-1-5", and each subauthority then adds "-<decimal>".
  int n = snprintf(out, DB_SID_TEXT_SIZE, "S-%d-%" PRId64, sid[0], int64_t(auth));
  // snprintf returns the length it would have written, so once the text fills out, n reaches
  // DB_SID_TEXT_SIZE and the loop stops adding subauthorities.
  for (int i = 0; i < sid[1] && n > 0 && n < DB_SID_TEXT_SIZE; ++i) {
    uint32_t sub = 0;
    le32_read(sid + 8 + 4 * i, &sub);
    n += snprintf(out + n, size_t(DB_SID_TEXT_SIZE - n), "-%u", sub);
  }
  return out;
}

// Entry b names bit b of the 16-bit Control word, with bit 0 first.
static const char* const kControlNames[16] = {
    "SE_OWNER_DEFAULTED",       "SE_GROUP_DEFAULTED",       "SE_DACL_PRESENT",
    "SE_DACL_DEFAULTED",        "SE_SACL_PRESENT",          "SE_SACL_DEFAULTED",
    "SE_DACL_UNTRUSTED",        "SE_SERVER_SECURITY",       "SE_DACL_AUTO_INHERIT_REQ",
    "SE_SACL_AUTO_INHERIT_REQ", "SE_DACL_AUTO_INHERITED",   "SE_SACL_AUTO_INHERITED",
    "SE_DACL_PROTECTED",        "SE_SACL_PROTECTED",        "SE_RM_CONTROL_VALID",
    "SE_SELF_RELATIVE"};

// Indexed by the ACE type byte; a type of 18 or more has no entry and is printed in hex instead.
static const char* const kAceTypes[18] = {
    "ACCESS_ALLOWED_ACE_TYPE",
    "ACCESS_DENIED_ACE_TYPE",
    "SYSTEM_AUDIT_ACE_TYPE",
    "SYSTEM_ALARM_ACE_TYPE",
    "ACCESS_ALLOWED_COMPOUND_ACE_TYPE",
    "ACCESS_ALLOWED_OBJECT_ACE_TYPE",
    "ACCESS_DENIED_OBJECT_ACE_TYPE",
    "SYSTEM_AUDIT_OBJECT_ACE_TYPE",
    "SYSTEM_ALARM_OBJECT_ACE_TYPE",
    "ACCESS_ALLOWED_CALLBACK_ACE_TYPE",
    "ACCESS_DENIED_CALLBACK_ACE_TYPE",
    "ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE",
    "ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE",
    "SYSTEM_AUDIT_CALLBACK_ACE_TYPE",
    "SYSTEM_ALARM_CALLBACK_ACE_TYPE",
    "SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE",
    "SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE",
    "SYSTEM_MANDATORY_LABEL_ACE_TYPE"};

// Bit 5 has no name, so that bit shows only in the hex Flags value.
static const char* const kAceFlags[8] = {"OBJECT_INHERIT_ACE",   "CONTAINER_INHERIT_ACE",
                                         "NO_PROPAGATE_INHERIT_ACE", "INHERIT_ONLY_ACE",
                                         "INHERITED_ACE",        nullptr,
                                         "SUCCESSFUL_ACCESS_ACE", "FAILED_ACCESS_ACE"};

// Bits without a name are listed as their own hex value.
static const char* const kMaskNames[32] = {
    "FILE_READ_DATA",  "FILE_WRITE_DATA",      "FILE_APPEND_DATA",      "FILE_READ_EA",
    "FILE_WRITE_EA",   "FILE_EXECUTE",         "FILE_DELETE_CHILD",     "FILE_READ_ATTRIBUTES",
    "FILE_WRITE_ATTRIBUTES", "0x200",          "0x400",                 "0x800",
    "0x1000",          "0x2000",               "0x4000",                "0x8000",
    "DELETE",          "READ_CONTROL",         "WRITE_DAC",             "WRITE_OWNER",
    "SYNCHRONIZE",     "0x200000",             "0x400000",              "0x800000",
    "ACCESS_SYSTEM_SECURITY", "MAXIMUM_ALLOWED", "0x4000000",           "0x8000000",
    "GENERIC_ALL",     "GENERIC_EXECUTE",      "GENERIC_WRITE",         "GENERIC_READ"};

// Each named bit is printed on its own line under its hex field.
static const char kFlagIndent[] = "\t\t\t ";

// acl_len is the number of bytes from the ACL to the end of the descriptor, not the ACL's own Size
// field. The 8-byte header holds the revision (0), Sbz1 (1), Size (2), the ACE count (4) and Sbz2
// (6). ACEs are walked from offset 8, and each one moves the walk on by its own size field.
void show_acl(FILE* out, const uint8_t* acl, uint32_t acl_len, const char* name) {
  if (acl_len < 8) {
    fprintf(out, "    %s: outside the descriptor\n\n", name);
    return;
  }
  // The header's count bounds the loop, but the check at the top of the loop stops it earlier when
  // the ACEs run past the descriptor.
  const int count = rd16(acl, acl_len, 4);
  fprintf(out, "    %s: Revision     = %d\n", name, acl[0]);
  fprintf(out, "    %s: Sbz1         = %d\n", name, acl[1]);
  fprintf(out, "    %s: Size         = %d\n", name, rd16(acl, acl_len, 2));
  fprintf(out, "    %s: Count        = %d\n", name, count);
  fprintf(out, "    %s: Sbz2         = %d\n\n", name, rd16(acl, acl_len, 6));
  uint32_t off = 8;
  char sid[DB_SID_TEXT_SIZE];
  for (int i = 0; i < count; ++i) {
    if (off > acl_len || acl_len - off < 8) break;  // the ACE lies outside the descriptor
    const uint8_t* ace = acl + off;
    // room is the number of bytes of the descriptor left from this ACE. Every field of the ACE is
    // read against room: type at 0, flags at 1, size at 2, mask at 4 and the SID at 8.
    const uint32_t room = acl_len - off;
    const uint16_t size = rd16(ace, room, 2);
    const uint8_t type = ace[0];
    if (type < 18)
      fprintf(out, "      ACE[%3d]: Type   = %s\n", i, kAceTypes[type]);
    else
      fprintf(out, "      ACE[%3d]: Type   = 0x%02x\n", i, type);
    fprintf(out, "      ACE[%3d]: Flags  = 0x%x\n", i, ace[1]);
    for (int b = 0; b < 8; ++b)
      if ((ace[1] & (1u << b)) && kAceFlags[b]) fprintf(out, "%s%s\n", kFlagIndent, kAceFlags[b]);
    fprintf(out, "      ACE[%3d]: Size   = 0x%x\n", i, size);
    const uint32_t mask = rd32(ace, room, 4);
    fprintf(out, "      ACE[%3d]: Mask   = 0x%x\n", i, mask);
    for (int b = 0; b < 32; ++b)
      if (mask & (1u << b)) fprintf(out, "%s%s\n", kFlagIndent, kMaskNames[b]);
    // The SID is read as far as the descriptor holds it, whatever the ACE's
    // own size says.
    fprintf(out, "      ACE[%3d]: SID    = %s\n\n", i, sid_text(ace + 8, room - 8, sid));
    if (size < 8) break;  // a size that does not move on would repeat this ACE
    off += size;
  }
  fprintf(out, "\n");
}

// Revision, Sbz1, Control with its flags, owner and group of sd on out.
static void db_sd_header(FILE* out, const uint8_t* sd, uint32_t len) {
  // The descriptor header holds the revision (0), Sbz1 (1), Control (2), and then 32-bit offsets
  // from the descriptor's start: owner (4), group (8), SACL (12) and DACL (16). An offset of 0
  // means the part is absent.
  char sid[DB_SID_TEXT_SIZE];
  fprintf(out, "  SD Revision          = %d\n", len > 0 ? sd[0] : 0);
  fprintf(out, "  SD Sbz1              = %d\n", len > 1 ? sd[1] : 0);
  const uint16_t control = rd16(sd, len, 2);
  fprintf(out, "  SD Control           = 0x%x\n", control);
  for (int b = 0; b < 16; ++b)
    if (control & (1u << b)) fprintf(out, "%s%s\n", kFlagIndent, kControlNames[b]);
  const uint32_t owner = rd32(sd, len, 4);
  const uint32_t group = rd32(sd, len, 8);
  // An offset at or past len gives a SID length of 0, so sid_text prints "Invalid SID" instead of
  // reading past the buffer.
  fprintf(out, "  SD Owner Sid         = %s\n",
          owner == 0 ? "Empty SID" : sid_text(sd + (owner < len ? owner : len), owner < len ? len - owner : 0, sid));
  fprintf(out, "  SD Group Sid         = %s\n",
          group == 0 ? "Empty SID" : sid_text(sd + (group < len ? group : len), group < len ? len - group : 0, sid));
}

// Prints the same header to stdout and flushes it at once.
void sd_print_header(const uint8_t* sd, uint32_t len) {
  db_sd_header(stdout, sd, len);
  fflush(stdout);
}

// The key's high word gives the descriptor's length, and whole blocks are read to cover it. For
// example, a length of 300 with 4096-byte blocks gives rounded 4096, which is one block. fblock is
// the file block of data_inode where the descriptor begins.
void ShowNtsdFull(FILE* out, uint64_t key, uint64_t fblock, uint64_t data_inode) {
  const uint64_t length = key >> 32;
  const uint64_t bs = uint64_t(FsBlockSize);
  const uint64_t rounded = (length + bs - 1) / bs * bs;
  uint8_t* buf = nullptr;
  // A length above kMaxDescriptor leaves buf null, so it is reported as an allocation failure.
  if (length <= kMaxDescriptor && rounded > 0)
    buf = static_cast<uint8_t*>(xr_alloc(4096, size_t(rounded), kSource, __LINE__));
  if (!buf && rounded > 0) {
    fprintf(stderr, "Cannot allocate space for security block -%s\n",
            winsim::crt_strerror(W_ENOMEM));
    return;
  }
  db_block_map_t map;
  // The extent map of the data file is read once, and each block is then found in it without
  // reading the inode again. A length of 0 reads nothing.
  bool ok = rounded == 0 || db_read_block_map(data_inode, &map);
  // The descriptor occupies consecutive file blocks, each read into the next FsBlockSize bytes of
  // buf.
  for (uint64_t done = 0, block = fblock; ok && done < rounded; done += bs, ++block) {
    const idinode_ext_t* hit = nullptr;
    for (const idinode_ext_t& e : map.ext)
      if (db_ext_covers(e, block)) {
        hit = &e;
        break;
      }
    if (!hit) {
      fprintf(stderr, "Cannot find extent for NTSD key/0x%" PRIx64 "\n", key);
      ok = false;
      break;
    }
    const int sg = int(hit->sg & 0x1ff);
    // For an extent with frblock 10 and base 500, file block 12 lies at disk block 502.
    const uint64_t disk = hit->base + (block - hit->frblock);
    int error = 0;
    // A failed read clears ok, and the loop condition then stops any further reads.
    int got = db_read_block(sg, disk, buf + done, &error);
    if (got != FsBlockSize) {
      fprintf(stderr, "ShowNtsdFull: PioIO read of stripe/%d block/ 0x%" PRIx64
              " xfered/%d errno/%d\n", sg, disk << FsBlockShift, got, error);
      ok = false;
    }
  }
  if (ok) {
    const uint32_t len = uint32_t(length);
    // The CRC covers only the descriptor's length, not the padding of its last block.
    const uint32_t crc = crc32_compute(buf, int(len));
    const bool good = crc == uint32_t(key);
    fprintf(out, "  SD Checksum          = 0x%x (%s) (Key 0x%" PRIx64 ")\n", crc,
            good ? "GOOD" : "BAD", key);
    if (!good) {
      // A checksum that does not match the key's low word is shown as raw hex and not decoded.
      dump_bytes(out, "  SD data in hex:\n", buf, int(len), 1);
    } else {
      db_sd_header(out, buf, len);
      const uint32_t sacl = rd32(buf, len, 12);
      fprintf(out, "  SD Sacl              = 0x%x\n", sacl);
      // An offset at or past len gives show_acl a zero length, so it prints "outside the
      // descriptor".
      if (sacl != 0) show_acl(out, buf + (sacl < len ? sacl : len), sacl < len ? len - sacl : 0, "Sacl");
      const uint32_t dacl = rd32(buf, len, 16);
      fprintf(out, "  SD Dacl              = 0x%x\n\n", dacl);
      if (dacl != 0) show_acl(out, buf + (dacl < len ? dacl : len), dacl < len ? len - dacl : 0, "Dacl");
    }
  }
  xr_free(buf, kSource, __LINE__);
}

// An index or data inode of 0 is taken from the superblock, which is read under sb_lock. Failing
// to take or release that lock ends the process. A failure of sb_get or of the cache returns 0
// after its message.
int ShowNtsd(FILE* out, uint64_t key, int detail, uint64_t index_inode, uint64_t data_inode) {
  if (index_inode == 0 || data_inode == 0) {
    if (rdwrlk_wlock(&sb_lock) != 0) {
      assert_fail("", "rdwrlk_wlock", 1, kSource, __LINE__);
      abort();
    }
    int rc = sb_get();
    if (rdwrlk_wunlock(&sb_lock) != 0) {
      assert_fail("", "rdwrlk_wunlock", 1, kSource, __LINE__);
      abort();
    }
    if (rc != 0) {
      fprintf(stderr, "sb_get() returned %d\n", rc);
      return 0;
    }
    if (index_inode == 0) index_inode = icSB->sb_NTSecurityIdxInode;
    if (data_inode == 0) data_inode = icSB->sb_NTSecurityDatInode;
  }
  if (get_db_phys_cache() < 0) {
    fprintf(stderr, "get_db_phys_cache() returned < 0\n");
    return 0;
  }
  // The index is looked up as a B-tree of 8-byte records, using the block size of the debugger's
  // cache and dbbt_file_ops for its block I/O.
  xrbt_tree_t tree{};
  tree.kind = XRBT_KIND_PB;
  tree.bsize = db_cache_block_size();
  tree.trace_mask = 0;
  tree.record_size = 8;
  tree.ops = &dbbt_file_ops;
  if (!db_fs_buffer()) return 0;
  fprintf(out, "\n");
  // A key of 0 walks every entry in key order through XRBT_LOOKUP_NEXT; any other key looks up
  // that one entry.
  const bool walk = key == 0;
  uint64_t k = key;
  uint64_t root = index_inode;
  for (;;) {
    uint8_t record[8] = {};
    int error = 0;
    const uint64_t before = k;
    int rc = xrbt_lookup(&tree, &root, &k, nullptr, 0, record,
                         walk ? XRBT_LOOKUP_NEXT : 0, nullptr, &error);
    // Any lookup failure is returned as a negative value, whichever sign xrbt_lookup used.
    if (rc < 0) return rc;
    if (rc > 0) return -rc;
    // The walk only moves forward; a key that does not is a damaged index.
    if (walk && k <= before) return -W_EINVAL;
    // The record holds the big-endian file block where the descriptor begins.
    const uint64_t block = md::get_be64(record, 0);
    fprintf(out, "NTSD Key/0x%" PRIx64 " BlockAddr/0x%" PRIx64 "\n", k, block);
    if (detail) ShowNtsdFull(out, k, block, data_inode);
    // A single lookup ends after one entry, and a walk ends when the lookup gives back key 0.
    if (!walk || k == 0) return 0;
  }
}
