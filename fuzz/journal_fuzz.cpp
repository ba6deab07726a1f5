// Journal areas from arbitrary bytes. The first input byte chooses the
// journal block size (bit 0: 512, else 4096) and the number of cache
// entries (bits 1..2, plus 1); the rest is the journal area (at most 64
// blocks). Every block goes through the buffer check and the record walk;
// then the whole recovery runs over in-memory stripe groups, and the log
// printer walks the same area. Nothing may crash, read or write outside a
// buffer, write outside the journal area or the configured groups, or loop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_dump.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "server/physio.h"

namespace {

constexpr uint32_t kBs = 4096;
constexpr uint64_t kJBase = 4;  // journal area starts at this journal block
std::vector<uint8_t> g_pristine;
std::vector<uint8_t> g_meta;
std::vector<uint8_t> g_jrn;
uint64_t g_jarea_lo = 0, g_jarea_hi = 0;
uint64_t g_sb_byte = 0;
icb_t g_icb;
int g_pio[2] = {0, 1};
part_entry_t g_parts[2];

int io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  std::vector<uint8_t>* v = fd == 0 ? &g_meta : fd == 1 ? &g_jrn : nullptr;
  if (!v || length < 0 || offset > v->size() || uint64_t(length) > v->size() - offset) return -1;
  if (flags == PIO_WRITE || flags == PIO_HIPRI_WRITE) {
    // Journal writes stay inside the area.
    if (fd == 1 && (offset < g_jarea_lo || offset + uint64_t(length) > g_jarea_hi)) abort();
    // The superblock stays as made, so that the end of a recovery reads a
    // good one (a bad inode block size there stops the process by design).
    if (fd == 0 && offset <= g_sb_byte && g_sb_byte < offset + uint64_t(length)) return length;
    std::memcpy(v->data() + offset, buffer, size_t(length));
  } else {
    std::memcpy(buffer, v->data() + offset, size_t(length));
  }
  return length;
}

int sector(int) { return 512; }
void quiet_syslog(int, const char*, ...) {}

void setup_once() {
  FsBlockSize = kBs;
  FsBlockShift = 12;
  meta_sg_index = 0;
  journal_sg_index = 1;
  PioTable = g_pio;
  NumParts = 2;
  for (auto& p : g_parts) p.total_blocks = 1 << 15;
  PartTable = g_parts;
  binode_set_geometry_fs(512, kBs);
  meta_io_hook_set(io);
  journal_sector_size_fn = sector;
  lib_hooks.syslog_hook = quiet_syslog;
  lib_hooks.event_hook = [](const char*, const char*, uint32_t, uint32_t) { return 0; };
  icb_make(&g_icb, "fz", kBs, 12, 2, 0, 1, 0, 0);
  g_pristine.assign(2u << 20, 0);
  icb_incore = static_cast<uint8_t*>(aligned_alloc(4096, 4096));
  icb_encode(&g_icb, icb_incore);
  std::memcpy(g_pristine.data(), icb_incore, ICB_SIZE);
  superblock_t s{};
  s.sb_InodeVersion = 0x205;
  s.sb_binodeblksize = 512;
  g_sb_byte = uint64_t(g_icb.icb_sb_offs) * kBs;
  sb_to_disk(&s, g_pristine.data() + g_sb_byte);
  uint8_t* pi = g_pristine.data() + uint64_t(g_icb.icb_parti_offs) * kBs;
  md::put_be64(pi, 32, 300);  // bitmap of group 0 at block 300
  md::put_be32(pi, 64, 0);
  sb_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup_once(), true);
  (void)ready;
  if (size < 2) return 0;
  const uint32_t jbs = (data[0] & 1) ? 512 : kBs;
  const int bufs = ((data[0] >> 1) & 3) + 1;
  size_t nblocks = (size - 1 + jbs - 1) / jbs;
  if (nblocks > 64) return 0;
  g_meta = g_pristine;
  g_jrn.assign((kJBase + nblocks) * jbs + 65536, 0);
  std::memcpy(g_jrn.data() + kJBase * jbs, data + 1, size - 1);
  g_jarea_lo = kJBase * jbs;
  g_jarea_hi = (kJBase + nblocks) * jbs;

  journal_desc_t d{};
  d.journal_root = 1;
  d.journal_size = uint32_t(nblocks);
  d.journal_base = kJBase;
  d.journal_end = kJBase + nblocks - 1;
  d.journal_blksize = jbs;
  journal_desc_encode(&d, JOURNAL_MARKER_21_VALUE, g_meta.data() + uint64_t(g_icb.icb_journal_offs) * kBs);

  // The decoders alone, on every block of the area as a buffer start.
  const uint32_t maxbuf = journal_max_buf();
  std::vector<uint8_t> buf(maxbuf);
  for (size_t b = 0; b < nblocks; ++b) {
    size_t off = (kJBase + b) * jbs;
    size_t n = std::min<size_t>(maxbuf, g_jrn.size() - off);
    std::fill(buf.begin(), buf.end(), 0);
    std::memcpy(buf.data(), g_jrn.data() + off, n);
    journal_check_info_t info;
    if (journal_buf_check(buf.data(), maxbuf, &info) != JBC_OK) continue;
    journal_walker_t w;
    journal_walk_start(&w, buf.data(), info.hdr.jbh_len);
    uint32_t rec = 0;
    journal_std_hdr_t h;
    size_t steps = 0;
    while (journal_walk_next(&w, &rec, &h) == JW_RECORD) {
      if (rec >= info.hdr.jbh_len || ++steps > info.hdr.jbh_len / 8 + 1) abort();
    }
  }

  // Recovery, then the printer over what recovery left.
  rdwrlk_wlock(&sb_lock);
  uint64_t next = 0;
  Journal_recover(bufs, &next);
  if (RDWRLK_MYWLOCK(&sb_lock)) rdwrlk_wunlock(&sb_lock);
  FILE* out = fopen("/dev/null", "w");
  if (out) {
    Journal_print_log(out, 0);
    fclose(out);
  }
  jrn_recover_reset_for_test();
  return 0;
}
