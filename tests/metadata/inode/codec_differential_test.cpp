// The metadata codecs against the model codecs of layout_model.h, written
// from the byte layouts apart from them: random records with every field at
// 0, at its maximum or anywhere between, both ways, byte for byte; in-core
// values one past what their field holds (refused, never cut); container
// blocks with random segment sets (each gets the verdict of the layout's
// rules, contradictory sets refused); and every single-bit flip of each
// checksummed block refused (all but the one that turns a container inode's
// checksum type into 0, which is not checked). Fixed seeds;
// XRFS_CODEC_RECORDS sets how many records each round draws.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "layout_model.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/journal/journal_dump.h"
#include "metadata/journal/journal_fixture.h"
#include "metadata/journal/journal_format.h"
#include "metadata/sb/icb.h"
#include "metadata/sb/sb.h"
#include "support/sweep_run.h"

namespace {

namespace lm = layout_model;

// Writes v big-endian, high byte first: put16(b, 0, 0x1234) leaves b[0] = 0x12 and b[1] = 0x34.
// There is no bounds check, so off + 1 must lie inside b.
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = uint8_t(v >> 8);
  b[off + 1] = uint8_t(v);
}
// Two put16 calls, high half first, so the whole word is big-endian: 0x01020304 becomes the bytes
// 01 02 03 04 at off.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  put16(b, off, uint16_t(v >> 16));
  put16(b, off + 2, uint16_t(v));
}

// Records drawn per round: XRFS_CODEC_RECORDS if set, else 500 when sweep_run::sanitized() is true
// and 3000 otherwise. Several tests draw a multiple of this.
int records() {
  return sweep_run::env_count("XRFS_CODEC_RECORDS", sweep_run::sanitized() ? 500 : 3000);
}

// Values of a field `bits` wide: 0, its maximum or anything between.
struct Draw {
  // Each test seeds its own generator with a fixed value, so every run draws the same records and
  // a failure index n can be reproduced.
  std::mt19937_64 rng;
  explicit Draw(uint64_t seed) : rng(seed) {}
  // The bits >= 64 case exists because shifting 1 left by 64 is undefined; otherwise max(12) =
  // 0xFFF.
  static uint64_t max(int bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }
  // One draw in four gives 0 and one in four gives the maximum. The other half is a random value
  // masked to the width, so both ends are hit far more often than chance would give.
  uint64_t field(int bits) {
    switch (rng() % 4) {
      case 0: return 0;
      case 1: return max(bits);
      default: return rng() & max(bits);
    }
  }
  // Reduces by modulo, so n must be nonzero.
  uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
  // chance(30) is true when a draw in 0..99 falls below 30.
  bool chance(int percent) { return below(100) < uint32_t(percent); }
};

// ---- Records: the model's and the library's ----

idinode_t to_lib(const lm::Inode& m) {
  // Value-initialized, so any union bytes the branch below does not copy stay zero.
  idinode_t r{};
  r.idi_marker_st = m.marker_st;
  r.idi_marker_en = m.marker_en;
  r.idi_attr_flags = m.attr_flags;
  r.idi_expandsize = m.expandsize;
  r.idi_flags = m.flags;
  r.idi_mode = m.mode;
  r.idi_nchildren = m.nchildren;
  r.idi_uid = m.uid;
  r.idi_gid = m.gid;
  r.idi_affinity = m.affinity;
  r.idi_size = m.size;
  r.idi_atime = {m.atime[0], m.atime[1]};
  r.idi_mtime = {m.mtime[0], m.mtime[1]};
  r.idi_ctime = {m.ctime[0], m.ctime[1]};
  r.idi_blocks = m.blocks;
  r.idi_nextiel = m.nextiel;
  r.idi_seqno = m.seqno;
  r.idi_gen = m.gen;
  r.idi_user_flags = m.user_flags;
  r.idi_xattr_blk = m.xattr_blk;
  r.idi_crttime = m.crttime;
  r.idi_nsubdirs = m.nsubdirs;
  r.idi_dm_events = m.dm_events;
  r.idi_ntsec_key = m.ntsec_key;
  // Picks the same area view as draw_inode: a symlink or flag 0x8000 takes the area whole; any
  // other record takes attribute bytes followed by INODE_NEXTENTS extents.
  if (lm::is_symlink(m) || (m.flags & 0x8000)) {
    std::memcpy(r.idi_u.idi_area, m.area, lm::kArea);
  } else {
    std::memcpy(r.idi_u.x.idi_xattrs, m.area, IDI_XATTR_BASE);
    for (int i = 0; i < INODE_NEXTENTS; ++i)
      r.idi_u.x.idi_ext[i] = {m.ext[i].flags, m.ext[i].sg, m.ext[i].frblock, m.ext[i].base,
                              m.ext[i].end};
  }
  return r;
}

// The fields two records must agree on; the area as the model says it is
// used (whole, or attribute bytes beside the extents).
std::string differences(const lm::Inode& m, const idinode_t& r) {
  // Returns an empty string when the records agree. Otherwise it lists each differing field as the
  // library's value followed by the model's value in parentheses.
  std::string d;
  // Every field is widened to 64 bits so that one lambda compares all of them.
  auto cmp = [&](const char* name, uint64_t a, uint64_t b) {
    if (a != b) d += std::string(name) + "=" + std::to_string(b) + " (model " + std::to_string(a) + ") ";
  };
  cmp("marker_st", m.marker_st, r.idi_marker_st);
  cmp("marker_en", m.marker_en, r.idi_marker_en);
  cmp("attr_flags", m.attr_flags, r.idi_attr_flags);
  cmp("expandsize", m.expandsize, r.idi_expandsize);
  cmp("flags", m.flags, r.idi_flags);
  cmp("mode", m.mode, r.idi_mode);
  cmp("nchildren", m.nchildren, r.idi_nchildren);
  cmp("uid", m.uid, r.idi_uid);
  cmp("gid", m.gid, r.idi_gid);
  cmp("affinity", m.affinity, r.idi_affinity);
  cmp("size", m.size, r.idi_size);
  // Seconds go in the high 32 bits and nanoseconds in the low 32, so a difference in either half
  // shows.
  cmp("atime", uint64_t{m.atime[0]} << 32 | m.atime[1],
      uint64_t{r.idi_atime.tv_sec} << 32 | r.idi_atime.tv_nsec);
  cmp("mtime", uint64_t{m.mtime[0]} << 32 | m.mtime[1],
      uint64_t{r.idi_mtime.tv_sec} << 32 | r.idi_mtime.tv_nsec);
  cmp("ctime", uint64_t{m.ctime[0]} << 32 | m.ctime[1],
      uint64_t{r.idi_ctime.tv_sec} << 32 | r.idi_ctime.tv_nsec);
  cmp("blocks", m.blocks, r.idi_blocks);
  cmp("nextiel", m.nextiel, r.idi_nextiel);
  cmp("seqno", m.seqno, r.idi_seqno);
  cmp("gen", m.gen, r.idi_gen);
  cmp("user_flags", m.user_flags, r.idi_user_flags);
  cmp("xattr_blk", m.xattr_blk, r.idi_xattr_blk);
  cmp("crttime", m.crttime, r.idi_crttime);
  cmp("nsubdirs", m.nsubdirs, r.idi_nsubdirs);
  cmp("dm_events", m.dm_events, r.idi_dm_events);
  cmp("ntsec_key", m.ntsec_key, r.idi_ntsec_key);
  // The model's area_whole flag picks the union view compared, not anything in the library record.
  if (m.area_whole) {
    if (std::memcmp(m.area, r.idi_u.idi_area, lm::kArea) != 0) d += "area ";
  } else {
    if (std::memcmp(m.area, r.idi_u.x.idi_xattrs, IDI_XATTR_BASE) != 0) d += "xattrs ";
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      const idinode_ext_t& e = r.idi_u.x.idi_ext[i];
      const lm::Extent& x = m.ext[i];
      if (e.flags != x.flags || e.sg != x.sg || e.frblock != x.frblock || e.base != x.base ||
          e.end != x.end)
        d += "ext[" + std::to_string(i) + "] ";
    }
  }
  return d;
}

// Flags come out as 0, 1, 4 or a random 16-bit value other than 5. Flags 4 makes a wide extent: sg
// 0 with 64-bit base and end. The others get a 16-bit sg and 56-bit base and end. frblock is 48
// bits in both.
lm::Extent draw_extent(Draw& g, bool one_past) {
  lm::Extent e{};
  switch (g.below(4)) {
    case 0: e.flags = 0; break;
    case 1: e.flags = 1; break;
    case 2: e.flags = 4; break;
    // The redraw loop keeps 5 out of ordinary draws, so 5 appears only as a one-past value.
    default: do e.flags = uint32_t(g.field(16)); while (e.flags == 5); break;
  }
  const bool wide = e.flags == 4;
  e.sg = wide ? 0 : uint32_t(g.field(16));
  e.frblock = g.field(48);
  e.base = g.field(wide ? 64 : 56);
  e.end = g.field(wide ? 64 : 56);
  // below(1) is always 0, so a wide extent can only overflow frblock, to 1 << 48, one above
  // max(48). A narrow one picks among six overflows. Case 1, for example, sets base to 1 << 56,
  // one above max(56). Flags 5 is among them, and the test expects the model to refuse it.
  if (one_past) {
    // One value just beyond what its packed field holds.
    switch (g.below(wide ? 1 : 6)) {
      case 0: e.frblock = uint64_t{1} << 48; break;
      case 1: e.base = uint64_t{1} << 56; break;
      case 2: e.end = uint64_t{1} << 56; break;
      case 3: e.sg = 0x10000; break;
      case 4: e.flags = 0x10000; break;
      default: e.flags = 5; break;
    }
  }
  return e;
}

// Builds a model record with valid markers and every field drawn to its width. mode takes one of
// the POSIX regular, directory or symlink types plus 12 random low bits. With one_past set, one
// value is pushed beyond what its layout holds.
lm::Inode draw_inode(Draw& g, bool container, bool one_past) {
  lm::Inode m{};
  m.marker_st = DI_MARKER_ST;
  m.marker_en = DI_MARKER_EN;
  m.attr_flags = uint8_t(g.field(8)) & ~0x08;  // bit 0x08 is dropped on reading
  m.expandsize = uint16_t(g.field(16));
  const uint32_t types[] = {0100000, 0040000, 0120000};
  m.mode = types[g.below(3)] | uint32_t(g.field(12));
  // Bits 0x0200 and 0x8000 are cleared first. Then 0x8000 comes only from the 30% draw and 0x0200
  // only from the rule below.
  m.flags = uint16_t(g.field(16)) & ~0x0200 & ~0x8000;
  if (g.chance(30)) m.flags |= 0x8000;
  if (!container && !(m.flags & 0x0010)) m.flags |= 0x0200;  // as the writer stores it
  m.nchildren = uint32_t(g.field(32));
  m.nsubdirs = uint32_t(g.field(32));
  m.uid = uint32_t(g.field(32));
  m.gid = uint32_t(g.field(32));
  m.affinity = g.field(64);
  m.size = g.field(64);
  for (uint32_t* t : {m.atime, m.mtime, m.ctime}) {
    t[0] = uint32_t(g.field(32));
    t[1] = uint32_t(g.field(32));
  }
  m.blocks = g.field(64);
  m.nextiel = g.field(64);
  m.seqno = g.field(64);
  m.gen = uint32_t(g.field(32));
  // Only a container record, or one with 0x0200 set, gets random user flags; any other record
  // keeps 0.
  m.user_flags = (container || (m.flags & 0x0200)) ? uint32_t(g.field(32)) : 0;
  m.xattr_blk = g.field(64);
  m.crttime = uint32_t(g.field(32));
  m.dm_events = uint32_t(g.field(32));
  // Only containers carry ntsec_key, and as_read clears it for 512-byte slots anyway.
  m.ntsec_key = container ? g.field(64) : 0;
  const bool link = lm::is_symlink(m);
  // A link target is n bytes in 1..255, so no byte inside it is 0. The limit is 703 in a container
  // and 368 in a slot, and one draw in five takes exactly the limit. one_past makes it limit + 1,
  // for example 369 in a slot.
  if (link) {
    const size_t most = container ? 703 : 368;
    size_t n = g.chance(20) ? most : g.below(uint32_t(most + 1));
    if (one_past) n = most + 1;
    for (size_t i = 0; i < n; ++i) m.area[i] = uint8_t(1 + g.below(255));
    m.area_whole = true;
  } else if (m.flags & 0x8000) {
    const size_t n = container ? lm::kArea : 392;
    for (size_t i = 0; i < n; ++i) m.area[i] = uint8_t(g.rng());
    m.area_whole = true;
  } else {
    const size_t n = container ? 352 : 128;
    for (size_t i = 0; i < n; ++i) m.area[i] = uint8_t(g.rng());
    const int bad = one_past ? int(g.below(INODE_NEXTENTS)) : -1;
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      m.ext[i] = draw_extent(g, i == bad);
      // A 512-byte slot keeps no empty slot's other values.
      if (!container && m.ext[i].flags == 0 && i != bad) m.ext[i] = lm::Extent{};
    }
    // An out-of-range extent with flags 0 in a slot would be an empty slot whose other values are
    // not kept. Setting flags 1 keeps its overflow stored, so the record is still refused.
    if (bad >= 0 && !container && m.ext[bad].flags == 0) m.ext[bad].flags = 1;
  }
  return m;
}

// The record a written inode reads back as, by the layout's rules.
lm::Inode as_read(lm::Inode m, bool container) {
  if (!container && lm::is_dir(m) && !(m.flags & 0x0200)) m.nsubdirs = m.nchildren;
  if (container && lm::is_symlink(m)) m.xattr_blk = 0;  // a link block has no 'xa'
  if (!container) m.ntsec_key = 0;
  if (!container && (m.flags & 0x8000) && !lm::is_symlink(m))
    std::memset(m.area + 392, 0, lm::kArea - 392);
  if (!container && !(m.flags & 0x8000) && !lm::is_symlink(m)) std::memset(m.area + 128, 0, 224);
  return m;
}

// Tests here change the codec geometry; TearDown restores it so one test's block size does not
// carry into the next.
class CodecDifferential : public ::testing::Test {
 protected:
  void TearDown() override { binode_geometry_reset_for_test(); }
};

// ---- Packed extents ----

TEST_F(CodecDifferential, PackedExtentsBothWaysAndNothingCut) {
  Draw g(0x5eed0001);
  // Extents are cheap, so this round draws four times the record count.
  for (int n = 0; n < records() * 4; ++n) {
    const bool one_past = g.chance(25);
    const lm::Extent m = draw_extent(g, one_past);
    const idinode_ext_t e{m.flags, m.sg, m.frblock, m.base, m.end};
    uint8_t want[24], got24[24], got32[32];
    // The 0xC3 sentinel exposes any byte that a refusing encoder writes.
    std::memset(got24, 0xC3, sizeof got24);
    std::memset(got32, 0xC3, sizeof got32);
    // The model decides whether the extent fits. The assertion ties that verdict to the
    // generator's one_past choice, so drawing and model agree before the library is judged.
    const bool fits = lm::extent_pack(m, want);
    ASSERT_EQ(fits, !one_past) << n;
    // The slot encoder fills 24 bytes. The container encoder fills 32, and its last 8 must be
    // zero.
    EXPECT_EQ(dinode_ext_encode(&e, got24), fits ? 0 : BINODE_EINVAL) << n;
    EXPECT_EQ(binode_ext_encode(&e, got32), fits ? 0 : BINODE_EINVAL) << n;
    if (!fits) {
      for (uint8_t b : got24) ASSERT_EQ(b, 0xC3) << "a refused extent writes nothing";
      for (uint8_t b : got32) ASSERT_EQ(b, 0xC3);
      continue;
    }
    ASSERT_EQ(0, std::memcmp(want, got24, 24)) << n;
    ASSERT_EQ(0, std::memcmp(want, got32, 24)) << n;
    for (int i = 24; i < 32; ++i) ASSERT_EQ(got32[i], 0);
  }
  // Any 24 bytes decode alike.
  for (int n = 0; n < records(); ++n) {
    // 30% of these draws put 0 and 5 in the first two bytes, so decoding of that pattern is
    // compared as well.
    uint8_t p[32];
    for (uint8_t& b : p) b = uint8_t(g.rng());
    if (g.chance(30)) p[0] = 0, p[1] = 5;
    const lm::Extent m = lm::extent_unpack(p);
    idinode_ext_t a{}, b{};
    dinode_ext_decode(p, &a);
    binode_ext_decode(p, &b);
    ASSERT_TRUE(a.flags == m.flags && a.sg == m.sg && a.frblock == m.frblock && a.base == m.base &&
                a.end == m.end)
        << n;
    // Both library decoders must agree byte for byte; a and b start value-initialized.
    ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a));
  }
}

// ---- Inodes in every layout ----

TEST_F(CodecDifferential, InodesBothWaysInEveryLayout) {
  // A block size of 512 uses the slot layout; the larger sizes use container blocks.
  for (int blk : {512, 1024, 2048, 4096}) {
    SCOPED_TRACE(blk);
    ASSERT_EQ(binode_set_geometry_fs(blk, 4096), 0);
    const bool container = blk > 512;
    // Each block size gets its own seed, and so its own sequence.
    Draw g(0x5eed0100 + uint64_t(blk));
    int written = 0, refused = 0;
    for (int n = 0; n < records(); ++n) {
      const bool one_past = g.chance(15);
      const lm::Inode m = draw_inode(g, container, one_past);
      // Both encoders write over the same bytes: what no step names stays.
      std::vector<uint8_t> fill(static_cast<size_t>(blk));
      // Random fill rather than zeros, so a byte one encoder leaves alone but the other writes
      // shows as a difference.
      for (uint8_t& b : fill) b = uint8_t(g.rng());
      std::vector<uint8_t> want = fill, got = fill;
      const bool fits = container ? lm::binode_encode(m, want.data(), size_t(blk))
                                  : lm::dinode_encode(m, want.data());
      const idinode_t in = to_lib(m);
      // The same library call serves every block size; only the geometry set above differs between
      // rounds.
      const int r = idinode_to_binode(&in, got.data());
      // A one_past record can still fit, for example the 0x8000 area case, where one_past changes
      // nothing. Only a refusal must come from one_past, return BINODE_EINVAL and leave the buffer
      // as filled.
      if (!fits) {
        ++refused;
        ASSERT_TRUE(one_past) << n;
        ASSERT_EQ(r, BINODE_EINVAL) << n;
        ASSERT_EQ(got, fill) << n << ": a refused record writes nothing";
        continue;
      }
      ++written;
      ASSERT_EQ(r, 0) << n;
      ASSERT_EQ(got, want) << n;
      // Read back by both.
      lm::Inode mm{};
      // The model reads its own bytes and the library reads its own bytes. These are equal by the
      // check above, so this is a cross-check of both decoders.
      ASSERT_EQ(container ? lm::binode_decode(want.data(), size_t(blk), &mm)
                          : lm::dinode_decode(want.data(), &mm),
                0)
          << n;
      idinode_t back{};
      ASSERT_EQ(binode_to_idinode(got.data(), &back), 0) << n;
      ASSERT_EQ(differences(mm, back), "") << n;
      // Holds the library's readback to the layout rules written in as_read, not only to the
      // model's decoder.
      ASSERT_EQ(differences(as_read(m, container), back), "") << n;
    }
    // Each layout must have produced both outcomes, so neither path goes untested.
    EXPECT_GT(written, 0);
    EXPECT_GT(refused, 0);
  }
}

// 512-byte slots of any bytes between valid markers read alike.
TEST_F(CodecDifferential, AnyDinodeSlotReadsAlike) {
  ASSERT_EQ(binode_set_geometry_fs(512, 4096), 0);
  Draw g(0x5eed0200);
  for (int n = 0; n < records(); ++n) {
    uint8_t slot[512];
    for (uint8_t& b : slot) b = uint8_t(g.rng());
    // In 90% of slots the four marker bytes at both ends are set. The rest keep random ends and
    // exercise the rejection paths.
    if (g.chance(90)) {
      slot[0] = 0x4E, slot[1] = 0x6F, slot[510] = 0x44, slot[511] = 0x65;
    }
    if (g.chance(30)) slot[8] = 0x40, slot[9] = 0;  // a directory
    lm::Inode m{};
    const int want = lm::dinode_decode(slot, &m);
    idinode_t r;
    std::memset(&r, 0, sizeof r);
    // Return codes must match, failures included. Fields are compared only on success.
    ASSERT_EQ(dinode_to_idinode(slot, &r), want) << n;
    if (want == 0) {
      ASSERT_EQ(differences(m, r), "") << n;
    }
  }
}

// Container blocks whose TOC names random segment sets, in random orders,
// places and sizes: each gets the model's verdict, and a converted one the
// model's record. Sets whose parts would overlap in the in-core area are
// among them and are refused.
TEST_F(CodecDifferential, ContainerSegmentSetsGetTheVerdictOfTheRules) {
  for (int blk : {1024, 4096}) {
    SCOPED_TRACE(blk);
    ASSERT_EQ(binode_set_geometry_fs(blk, 4096), 0);
    Draw g(0x5eed0300 + uint64_t(blk));
    int verdicts[4] = {};  // converted, refused overlapping, refused otherwise, other results
    for (int n = 0; n < records() * 2; ++n) {
      lm::Inode m = draw_inode(g, true, false);
      // A zeroed block encoded by the model supplies the header and data that the new TOC then
      // points into.
      std::vector<uint8_t> b(static_cast<size_t>(blk), 0);
      ASSERT_TRUE(lm::binode_encode(m, b.data(), size_t(blk)));
      // A new TOC of 1 to 6 entries over the same block.
      const uint16_t tags[] = {0x6174, 0x6578, 0x736C, 0x7861, 0x0000, 0x7a7a};
      const uint16_t offs[] = {10, 27, 73, 30, 5, 110};
      const uint16_t sizes[] = {17, 44, 88, 46, 47, 90, 3, 1};
      const int ntoc = 1 + int(g.below(6));
      // The entry count goes at byte 22. Entries start at byte 48 and are 8 bytes each: a 16-bit
      // tag, a zero byte, one byte, a 16-bit offset and a 16-bit size.
      put16(b, 16 + 6, uint16_t(ntoc));
      for (int i = 0; i < ntoc; ++i) {
        const size_t e = 48 + 8 * size_t(i);
        const uint16_t tag = tags[g.below(6)];
        put16(b, e, tag);
        b[e + 2] = 0;
        // Tag 0x6578 takes 11 in this byte 90% of the time; otherwise any value in 0..11.
        b[e + 3] = tag == 0x6578 && g.chance(90) ? 11 : uint8_t(g.below(12));
        put16(b, e + 4, g.chance(80) ? offs[g.below(6)] : uint16_t(g.below(130)));
        put16(b, e + 6, g.chance(80) ? sizes[g.below(8)] : uint16_t(g.below(100)));
      }
      b[8] = uint8_t(g.below(3));  // no checksum, CRC-32 or CRC-32C
      // The checksum is recomputed after the TOC is rewritten. A verdict then rests on the segment
      // rules, never on a stale sum.
      put32(b, 4, lm::binode_sum(b.data(), size_t(blk)));
      lm::Inode mm{};
      const int want = lm::binode_decode(b.data(), size_t(blk), &mm);
      idinode_t r;
      std::memset(&r, 0, sizeof r);
      const char* why = nullptr;
      const int got = binode_convert(b.data(), &r, &why);
      ASSERT_EQ(got, want) << n << " " << (why ? why : "");
      if (got == 0) {
        ASSERT_EQ(differences(mm, r), "") << n;
        ++verdicts[0];
      } else {
        idinode_t zero{};
        // r was zeroed, so a refusal must leave it all zero.
        ASSERT_EQ(0, std::memcmp(&r, &zero, sizeof r)) << n << ": a refusal changes nothing";
        const std::string w = why ? why : "";
        // The why text sorts refusals: "together" or "room" count as overlapping. Otherwise a
        // return of 22 goes to slot 2 and anything else to slot 3. Slot 3 is counted but not
        // required.
        ++verdicts[w.find("together") != std::string::npos || w.find("room") != std::string::npos
                       ? 1
                       : got == 22 ? 2 : 3];
      }
    }
    EXPECT_GT(verdicts[0], 0);
    EXPECT_GT(verdicts[1], 0) << "overlapping sets were drawn";
    EXPECT_GT(verdicts[2], 0);
  }
}

// ---- Control blocks ----

TEST_F(CodecDifferential, ControlBlocksBothWays) {
  Draw g(0x5eed0400);
  for (int n = 0; n < records(); ++n) {
    // Info control block.
    lm::Icb mi{};
    // The name length is 0..255, with one draw in ten exactly 255. Bytes are 1..255, so the name
    // holds no zero, and std::string on icb_fsname reads it whole.
    const char* markers[] = {"XrFs$$20", "XrFs$$22", "XrFs$$44"};
    std::memcpy(mi.marker, markers[g.below(3)], 8);
    const size_t len = g.chance(10) ? 255 : g.below(256);
    for (size_t i = 0; i < len; ++i) mi.name.push_back(char(1 + g.below(255)));
    for (uint32_t& w : mi.words) w = uint32_t(g.field(32));
    icb_t li{};
    std::memcpy(li.icb_fs_marker, mi.marker, 8);
    std::memcpy(li.icb_fsname, mi.name.data(), mi.name.size());
    // This table maps model word i to the library field in the same order; both sides rely on that
    // order.
    uint32_t* lw[] = {&li.icb_fsbsize,      &li.icb_numparts,   &li.icb_meta_root,
                      &li.icb_journal_root, &li.icb_reserved,   &li.icb_inode_offs,
                      &li.icb_arb_offs,     &li.icb_cfgi_offs,  &li.icb_diski_offs,
                      &li.icb_parti_offs,   &li.icb_sb_offs,    &li.icb_fl_offs,
                      &li.icb_journal_offs, &li.icb_data_offs};
    for (int i = 0; i < 14; ++i) *lw[i] = mi.words[i];
    uint8_t want[512], got[512];
    lm::icb_encode(mi, want);
    icb_encode(&li, got);
    ASSERT_EQ(0, std::memcmp(want, got, 512)) << "ICB " << n;
    // A null fault on the library's block means its checksum and markers pass its own check.
    EXPECT_EQ(icb_block_fault(got), nullptr);
    icb_t lb;
    // Each side decodes the other's bytes.
    icb_decode(want, &lb);
    const lm::Icb mb = lm::icb_decode(got);
    ASSERT_EQ(std::string(lb.icb_fsname), mb.name);
    for (int i = 0; i < 14; ++i) ASSERT_EQ(*lw[i], mb.words[i]);
    // lw points into li, not lb, so a second table over a copy of lb checks the library's decoded
    // words against the drawn ones.
    icb_t lb2 = lb;
    uint32_t* lw2[] = {&lb2.icb_fsbsize,      &lb2.icb_numparts, &lb2.icb_meta_root,
                       &lb2.icb_journal_root, &lb2.icb_reserved, &lb2.icb_inode_offs,
                       &lb2.icb_arb_offs,     &lb2.icb_cfgi_offs, &lb2.icb_diski_offs,
                       &lb2.icb_parti_offs,   &lb2.icb_sb_offs,  &lb2.icb_fl_offs,
                       &lb2.icb_journal_offs, &lb2.icb_data_offs};
    for (int i = 0; i < 14; ++i) ASSERT_EQ(*lw2[i], mi.words[i]);
    ASSERT_EQ(lb.icb_sum, mb.sum);

    // Superblock, on disk and as the journal's operation record.
    lm::Super ms{};
    // Thirteen 64-bit fields and five 32-bit fields are drawn to their widths.
    uint64_t* m64[] = {&ms.epoch,      &ms.num_dinodes,       &ms.free_dinodes,
                       &ms.inode_version, &ms.free_list_blocks, &ms.next_inode_chunk,
                       &ms.free_dinode_rotor, &ms.ntsec_idx,  &ms.ntsec_dat,
                       &ms.quota,      &ms.iddb,              &ms.client_wopens,
                       &ms.snapnodehead};
    for (uint64_t* p : m64) *p = g.field(64);
    for (uint32_t* p : {&ms.fs_status, &ms.dump_seqno, &ms.rj_seqno, &ms.binodeblksize, &ms.csid})
      *p = uint32_t(g.field(32));
    superblock_t ls{};
    ls.sb_Epoch = ms.epoch;
    ls.sb_NumDinodes = ms.num_dinodes;
    ls.sb_FreeDinodes = ms.free_dinodes;
    ls.sb_InodeVersion = ms.inode_version;
    ls.sb_FreeListBlocks = ms.free_list_blocks;
    ls.sb_NextInodeChunk = ms.next_inode_chunk;
    ls.sb_FreeDinodeRotor = ms.free_dinode_rotor;
    ls.sb_FsStatus = ms.fs_status;
    ls.sb_NTSecurityIdxInode = ms.ntsec_idx;
    ls.sb_NTSecurityDatInode = ms.ntsec_dat;
    ls.sb_QuotaInode = ms.quota;
    ls.sb_IDDBInode = ms.iddb;
    ls.sb_ClientWOpens = ms.client_wopens;
    ls.sb_DumpSeqno = ms.dump_seqno;
    ls.sb_RJseqno = ms.rj_seqno;
    ls.sb_binodeblksize = ms.binodeblksize;
    ls.sb_csid = ms.csid;
    ls.sb_snapnodehead = ms.snapnodehead;
    lm::super_encode(ms, want, 512);
    // got still holds the ICB, so it is zeroed before the superblock is written into it.
    std::memset(got, 0, 512);
    sb_to_disk(&ls, got);
    ASSERT_EQ(0, std::memcmp(want, got, 512)) << "superblock " << n;
    EXPECT_EQ(sb_block_fault(got), nullptr);
    superblock_t lsb;
    sb_decode(want, &lsb);
    // The decode fills the sum and marker; ls lacks both, so the sum is cleared here and the
    // marker added below before the whole structs are compared.
    lsb.sb_sum = 0;
    std::memcpy(ls.sb_marker, "SuPeR$20", 8);
    ASSERT_EQ(0, std::memcmp(&lsb, &ls, sizeof ls)) << "superblock read " << n;
    const lm::Super msb = lm::super_decode(got);
    ASSERT_EQ(0, std::memcmp(&msb, &ms, sizeof ms));
    // A 176-byte record: a 40-byte operation header, then a 136-byte superblock image. The
    // header's length field is at + 176, where at is a multiple of 8 below 8000.
    uint8_t rec_want[176], rec_got[176];
    const uint64_t tid = g.field(64);
    const uint32_t sg = uint32_t(g.field(8)), at = 8 * g.below(1000);
    const uint64_t blk = g.field(32);
    lm::super_op_record(ms, tid, sg, blk, at, rec_want);
    journal_op_header_t op{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_OP, at + 176}, tid, JOURNAL_OP_SB,
                           sg, blk, 0, 136};
    std::memset(rec_got, 0, sizeof rec_got);
    // The header goes at offset 0 and the superblock image fills the 136 bytes after it.
    journal_op_header_encode(&op, rec_got, 0);
    sb_encode(&ls, rec_got + 40, 136);
    ASSERT_EQ(0, std::memcmp(rec_want, rec_got, 176)) << "superblock record " << n;

    // Journal descriptor.
    lm::JournalDesc mj{};
    // Either of two markers, each half the time; the library takes the marker as a separate
    // argument.
    mj.marker = g.chance(50) ? 0x4A6F55724E243231ull : 0x4A6F55724E243230ull;
    mj.root = uint32_t(g.field(32));
    mj.size = uint32_t(g.field(32));
    mj.slop = uint32_t(g.field(32));
    mj.base = g.field(64);
    mj.end = g.field(64);
    mj.word40 = uint32_t(g.field(32));
    mj.blksize = uint32_t(g.field(32));
    journal_desc_t lj{};
    lj.journal_root = mj.root;
    lj.journal_size = mj.size;
    lj.journal_slop = mj.slop;
    lj.journal_base = mj.base;
    lj.journal_end = mj.end;
    lj.journal_word40 = mj.word40;
    lj.journal_blksize = mj.blksize;
    lm::journal_desc_encode(mj, want);
    journal_desc_encode(&lj, mj.marker, got);
    ASSERT_EQ(0, std::memcmp(want, got, 512)) << "descriptor " << n;
    journal_desc_t ljb;
    journal_desc_decode(want, &ljb);
    const lm::JournalDesc mjb = lm::journal_desc_decode(got);
    ASSERT_TRUE(ljb.journal_marker == mj.marker && ljb.journal_root == mj.root &&
                ljb.journal_size == mj.size && ljb.journal_slop == mj.slop &&
                ljb.journal_base == mj.base && ljb.journal_end == mj.end &&
                ljb.journal_word40 == mj.word40 && ljb.journal_blksize == mj.blksize)
        << n;
    ASSERT_EQ(0, std::memcmp(&mjb, &mj, sizeof mj));
  }
}

// ---- Every single-bit flip ----

TEST_F(CodecDifferential, EveryBitFlipOfTheInfoBlockSuperblockAndContainerInodeIsRefused) {
  Draw g(0x5eed0500);
  lm::Icb mi{};
  std::memcpy(mi.marker, "XrFs$$20", 8);
  mi.name = "fs1";
  for (uint32_t& w : mi.words) w = uint32_t(g.field(32));
  uint8_t icb[512];
  lm::icb_encode(mi, icb);
  lm::Super ms{};
  // Only these two fields are nonzero; every other field stays 0.
  ms.binodeblksize = 1024;
  ms.free_dinodes = 0x8000;
  uint8_t sb[512];
  lm::super_encode(ms, sb, 512);
  // Both blocks must pass unflipped, or every refusal below would prove nothing.
  ASSERT_EQ(icb_block_fault(icb), nullptr);
  ASSERT_EQ(sb_block_fault(sb), nullptr);
  // Bits count from the top bit of byte 0. Each flip is undone before the next, so each is tested
  // alone in both blocks.
  for (int bit = 0; bit < 512 * 8; ++bit) {
    const uint8_t mask = uint8_t(0x80 >> (bit % 8));
    icb[bit / 8] ^= mask;
    sb[bit / 8] ^= mask;
    ASSERT_NE(icb_block_fault(icb), nullptr) << "ICB bit " << bit;
    ASSERT_NE(sb_block_fault(sb), nullptr) << "superblock bit " << bit;
    icb[bit / 8] ^= mask;
    sb[bit / 8] ^= mask;
  }

  for (int blk : {1024, 4096}) {
    ASSERT_EQ(binode_set_geometry_fs(blk, 4096), 0);
    const lm::Inode m = draw_inode(g, true, false);
    std::vector<uint8_t> b(static_cast<size_t>(blk), 0);
    ASSERT_TRUE(lm::binode_encode(m, b.data(), size_t(blk)));
    idinode_t good{};
    ASSERT_EQ(binode_to_idinode(b.data(), &good), 0);
    // Everything from the magic to the bottom's magic is covered by the
    // markers and the CRC-32C; the bottom's checksum word (written 0, read
    // by no one) and the bytes after it are not. One flip is not caught:
    // the one that turns the checksum type 2 into 0, since a block of type 0
    // is converted without a checksum test (the metadata server that writes
    // inode blocks may leave any word beside type 0).
    const int type_to_none = MC_CSTYPE_OFF * 8 + 6;  // 0x02 of the type byte
    // Confirms the encoded type byte is the one this flip turns into MC_CS_NONE, so exactly one
    // bit is skipped.
    ASSERT_EQ(b[MC_CSTYPE_OFF] ^ 0x02, MC_CS_NONE);
    for (int bit = 0; bit < blk * 8; ++bit) {
      if (bit == type_to_none) continue;
      const uint8_t mask = uint8_t(0x80 >> (bit % 8));
      b[size_t(bit / 8)] ^= mask;
      idinode_t r;
      // Filled with 0x3C so that any write by a refused conversion shows against the copy.
      std::memset(&r, 0x3C, sizeof r);
      const idinode_t before = r;
      const int got = binode_to_idinode(b.data(), &r);
      // Flips below byte 956 must be refused and leave r untouched. Every flip from 956 to the end
      // of the block, which for 4096 is most of it, must still convert.
      if (bit / 8 < 956) {
        ASSERT_NE(got, 0) << blk << " bit " << bit;
        ASSERT_EQ(0, std::memcmp(&r, &before, sizeof r)) << blk << " bit " << bit;
      } else {
        ASSERT_EQ(got, 0) << blk << " bit " << bit;
      }
      b[size_t(bit / 8)] ^= mask;
    }
  }
}

class DescriptorFlips : public jrn_test::JournalTest {};

TEST_F(DescriptorFlips, EveryBitFlipOfTheJournalDescriptorIsRefused) {
  // Builds a journal in the fixture's in-memory disk; the descriptor then sits at desc_offset() in
  // disk.meta.
  make_journal(16, 64, kBs);
  char text[256];
  // The unflipped descriptor must pass, or every refusal below would prove nothing.
  ASSERT_EQ(journal_get_checked(text, sizeof text), 0) << text;
  uint8_t* d = disk.meta.data() + desc_offset();
  for (int bit = 0; bit < 512 * 8; ++bit) {
    const uint8_t mask = uint8_t(0x80 >> (bit % 8));
    d[bit / 8] ^= mask;
    // Each flip must be refused both by the checked read and by Journal_zero, which returns -1
    // without accepting it.
    ASSERT_EQ(journal_get_checked(text, sizeof text), -1) << "bit " << bit;
    ASSERT_EQ(Journal_zero(), -1) << "bit " << bit;
    d[bit / 8] ^= mask;
  }
  // After every flip is undone, the descriptor must pass again. This shows the restores were exact
  // and the refused Journal_zero calls left it intact.
  EXPECT_EQ(journal_get_checked(text, sizeof text), 0) << text;
}

}  // namespace
