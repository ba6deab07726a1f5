// Restore-journal bytes from anywhere: the first input byte chooses the road.
//  0: the item walker over the rest, every item's record decoded;
//  1: the rest as a restore-journal file read back through the stream layer;
//  2: the rest as a DR payload replayed (into /dev/null), with inode images
//     for a few inodes in the same transaction.
// Nothing may crash, read outside the input, allocate more than the format's
// limits allow, or loop.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/restorejournal/restorejournal.h"
#include "server/cfgtables.h"

namespace {

void quiet(int, const char*) {}
int no_event(const char*, const char*, uint32_t, uint32_t) { return 0; }

void decode_all(const uint8_t* d, size_t n) {
  size_t off = 0;
  rj_item_t h;
  const uint8_t* data;
  int guard = 0;
  while (rj_next_item(d, n, &off, &h, &data) == RJ_NEXT_ITEM && ++guard < 100000) {
    switch (h.type) {
      case RJ_RENAME: {
        rj_rename_rec_t r;
        rj_decode_rename_rec(data, h.length, &r);
        break;
      }
      case RJ_IDDB: {
        rj_iddb_rec_t r;
        rj_decode_iddb_rec(data, h.length, &r);
        break;
      }
      default:
        break;
    }
  }
}

void read_file(const uint8_t* d, size_t n) {
  static std::string path = "/tmp/rj_fuzz_" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (n) fwrite(d, 1, n, f);
  fclose(f);
  rj_file_summary_t s;
  RJ_read_file(path.c_str(), &s, [](void*, const rj_item_t*, const uint8_t*) { return 0; },
               nullptr);
}

void replay(const uint8_t* d, size_t n) {
  static int devnull = open("/dev/null", O_WRONLY);
  RestoreJournalFd = devnull;
  RestoreJournal = 1;
  static std::vector<uint8_t> image(binodeblksize, 0x11);
  std::vector<rj_jop_t> ops;
  for (uint64_t cookie = 1; cookie <= 4; ++cookie) {
    inode_location_t loc = inode_locate(cookie);
    ops.push_back({RJ_JOP_INODE, loc.sg, loc.fs_block, loc.byte_offset, binodeblksize, image.data()});
  }
  ops.push_back({RJ_JOP_DR, 0, 0, 0, static_cast<uint32_t>(n), d});
  rj_jtrans_t t{1, ops.data(), ops.size()};
  rj_replay_dr(&ops.back(), &t);
  RestoreJournalFd = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    lib_hooks.msg_hook = quiet;
    lib_hooks.event_hook = no_event;
    binode_set_geometry_fs(512, 4096);
    return true;
  }();
  (void)ready;
  if (size < 1 || size > (1u << 22)) return 0;
  switch (data[0] % 3) {
    case 0:
      decode_all(data + 1, size - 1);
      break;
    case 1:
      read_file(data + 1, size - 1);
      break;
    default:
      replay(data + 1, size - 1);
      break;
  }
  return 0;
}
