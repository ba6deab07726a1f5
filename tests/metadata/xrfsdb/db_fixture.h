// The debugger's tests run over the small file system of db_image.h.
// Displays are captured from a memory stream, standard error through gtest's
// capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/settings.h"
#include "db_image.h"
#include "disks/crc.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/freelist/fl.h"
#include "metadata/journal/journal_format.h"
#include "metadata/sb/icb.h"
#include "metadata/sb/sb.h"
#include "metadata/xrfsdb/xrfsdb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "xrbt_test_host.h"

namespace db_test {

class DbTest : public ::testing::Test, protected DbImage {
 protected:
  void SetUp() override {
    xrfsdb_reset_for_test();
    std::string why;
    ASSERT_TRUE(install(&why)) << why;
    out = open_memstream(&out_buf, &out_len);
    db_set_output(out);
    db_set_echo(out);
  }
  void TearDown() override {
    journal_format_reset_for_test();
    xrfsdb_reset_for_test();
    fclose(out);
    free(out_buf);
    uninstall();
  }

  // The display stream so far (and forget it).
  std::string take() {
    fflush(out);
    std::string s(out_buf, out_len);
    fclose(out);
    free(out_buf);
    out_buf = nullptr;
    out = open_memstream(&out_buf, &out_len);
    db_set_output(out);
    db_set_echo(out);
    return s;
  }

  // A journal descriptor in its ICB place: `size` blocks of group 0 from
  // `base`.
  void put_journal(uint64_t base, uint64_t size, uint64_t slop) {
    journal_desc_t d{};
    d.journal_root = 0;
    d.journal_size = size;
    d.journal_slop = slop;
    d.journal_base = base;
    d.journal_end = base + size - 1;
    journal_desc_encode(&d, JOURNAL_MARKER_21_VALUE, disk.block(0, icb.icb_journal_offs));
  }

  // Runs command text through the scanner and parser; returns db_parse's result.
  int run(const std::string& text) {
    input = text;
    FILE* in = fmemopen(input.data(), input.size(), "r");
    db_set_input(in);
    db_command_mode();
    int rc = db_parse();
    db_set_input(stdin);
    fclose(in);
    return rc;
  }

  // A free-inode list three levels deep, on disk where the debugger reads
  // it: the root in the list's area, the other blocks from file-system
  // block 1500 of group 0 on. One inode free in each of `chunks` chunks.
  void put_fl_tree(uint64_t chunks) {
    xrbt_test::MemHost h(XRBT_KIND_PB, 2048, SIZEOF_FLBLOCK_STRUCT);
    h.next_addr = uint64_t(icb.icb_fl_offs) * 2;  // cache blocks of 2048 bytes
    int err = 0;
    for (uint64_t c = 1; c <= chunks; ++c) {
      ASSERT_EQ(fl_free_inode(&h.tree, h.fh(), c * FL_BITS + 3, FL_LIST_FREE, &err), 0) << err;
      if (c == 1) h.next_addr = 3000;
    }
    ASSERT_GE(md::get_be16(h.block(0), XRBTN_LEVEL), 2) << "three levels";
    ASSERT_LT(h.next_addr, 4096u);
    for (auto& [addr, bytes] : h.blocks)
      std::memcpy(disk.block(0, addr / 2) + addr % 2 * 2048, bytes.data(), 2048);
  }

  FILE* out = nullptr;
  char* out_buf = nullptr;
  size_t out_len = 0;
  std::string input;
};

}  // namespace db_test
