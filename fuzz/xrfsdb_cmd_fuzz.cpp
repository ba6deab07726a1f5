// Fuzz target of the metadata debugger's whole command language over a
// metadata image: the input is command text, then (after a zero byte) byte
// patches laid over the test file system's metadata blocks (ICB, stripe-group
// records, superblock, free-inode list, journal, inodes and the data they
// name). Every command runs against the damaged image and must end without a
// crash, a hang or a read past a buffer.
//
// The commands that reach the host's files (save, replace, dump, dc) work in
// a private folder: inputs with a path that could leave it (a '/' or '\' in
// a path or name) are skipped, and so are inputs that ask to quit, which
// ends the debugger's process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/base/settings.h"
#include "db_image.h"
#include "fuzz_env.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/xrfsdb/xrfsdb.h"

namespace {

using db_test::DbImage;
using db_test::Disk;

DbImage* g_image;
Disk* g_pristine;                                 // the image as built
std::vector<std::pair<int, uint64_t>> g_targets;  // blocks the patches reach
std::string g_work;                               // the commands' folder
FILE* g_sink;

void quiet_syslog(int, const char*, ...) {}

// The tokens of the command text, as the parser will see them.
bool safe_commands(const std::string& text) {
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!in) return false;
  db_set_input(in);
  db_set_echo(g_sink);  // what no rule takes is echoed
  db_command_mode();
  bool safe = true;
  for (size_t n = 0; n < text.size() + 2; ++n) {
    int t = db_lex();
    if (t == 0) break;
    if (t == 291) safe = false;  // quit
    if ((t == DB_TOK_PATH || t == DB_TOK_NAME) &&
        strpbrk(db_token_text(), "/\\") != nullptr)
      safe = false;
  }
  db_set_input(stdin);
  fclose(in);
  return safe;
}

void add_target(int group, uint64_t block) {
  if (block < 2048) g_targets.emplace_back(group, block);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& base = fuzz_env::make_private_root();
  g_work = base + "/work";
  std::filesystem::create_directories(g_work);
  if (chdir(g_work.c_str()) != 0) abort();
  lib_hooks.syslog_hook = quiet_syslog;
  g_sink = fopen("/dev/null", "w");
  xrfsdb_reset_for_test();
  g_image = new DbImage;
  std::string why;
  if (!g_image->install(&why)) {
    fprintf(stderr, "image: %s\n", why.c_str());
    abort();
  }
  g_pristine = new Disk(g_image->disk);
  const icb_t& icb = g_image->icb;
  for (uint32_t b : {0u, icb.icb_inode_offs, icb.icb_arb_offs, icb.icb_cfgi_offs,
                     icb.icb_diski_offs, icb.icb_parti_offs, icb.icb_sb_offs, icb.icb_fl_offs,
                     icb.icb_journal_offs, icb.icb_data_offs})
    add_target(0, b);
  for (uint64_t n : {db_test::kFile, db_test::kExtender, db_test::kBitmap, db_test::kNtIndex,
                     db_test::kNtData, db_test::kOverlap}) {
    inode_location_t loc = inode_locate(n);
    add_target(int(loc.sg), loc.fs_block);
  }
  for (uint64_t b : {500, 501, 600, 700, 800, 801, 900, 1000, 1100, 1109}) add_target(1, b);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const uint8_t* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t text_len = zero ? size_t(zero - data) : size;
  std::string text(reinterpret_cast<const char*>(data), text_len);
  xrfsdb_reset_for_test();
  if (!safe_commands(text)) return 0;

  // The patches: target block (index into the table), offset (2 bytes),
  // length, bytes.
  Disk& disk = g_image->disk;
  std::set<std::pair<int, uint64_t>> touched;
  if (zero) {
    const uint8_t* p = zero + 1;
    const uint8_t* end = data + size;
    while (end - p >= 4) {
      auto [group, block] = g_targets[p[0] % g_targets.size()];
      size_t off = (size_t(p[1]) << 8 | p[2]) % 4096;
      size_t len = p[3];
      p += 4;
      len = std::min({len, size_t(end - p), 4096 - off});
      memcpy(disk.block(group, block) + off, p, len);
      touched.emplace(group, block);
      p += len;
    }
  }

  xrfsdb_reset_for_test();
  db_set_output(g_sink);
  db_set_echo(g_sink);
  text += "\n";
  FILE* in = fmemopen(text.data(), text.size(), "r");
  if (!in) return 0;
  db_set_input(in);
  db_command_mode();
  db_parse();
  db_set_input(stdin);
  fclose(in);
  xrfsdb_reset_for_test();

  // The image as it was: the patched blocks, and all of it when a command
  // wrote.
  if (disk.writes != g_pristine->writes) {
    disk = *g_pristine;
  } else {
    for (const auto& [group, block] : touched)
      memcpy(disk.block(group, block), g_pristine->block(group, block), 4096);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_work, ec))
    std::filesystem::remove_all(entry.path(), ec);
  return 0;
}
