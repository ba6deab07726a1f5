// Journal tools: the descriptor and log printouts (exact text), the raw
// dump file, truncate records, zeroing and re-formatting.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sysutil/durable_write.h"
#include "journal_fixture.h"
#include "metadata/journal/journal_dump.h"
#include "support/test_env.h"
#include "winsim/status.h"

namespace {
using jrn_test::JournalTest;
using jrn_test::LogBuf;

// Packs a sequence number and a block index into one LSN. The printouts below show L(1, 0) as
// 0x100000000, so the sequence sits in the upper 32 bits and the block in the lower.
constexpr uint64_t L(uint32_t seq, uint32_t blk) { return TRANS_LSN_MAKE(seq, blk); }

template <typename F>
std::string capture_out(F f) {
  char* text = nullptr;
  size_t len = 0;
  // open_memstream writes into a buffer it allocates. text and len hold the whole output only
  // after the fclose, which is why the string is built after the close and the buffer freed by the
  // caller.
  FILE* out = open_memstream(&text, &len);
  f(out);
  fclose(out);
  std::string s(text, len);
  free(text);
  return s;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Each search resumes one past the last hit, so overlapping matches count: "aaa" holds "aa"
  // twice.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST_F(JournalTest, PrintDescriptor) {
  // An area of 64 blocks at block 16 gives base 0x10, size 0x40 and end 16 + 64 - 1 = 79 = 0x4f.
  // The descriptor stores a block size of 0 when it equals the file system's, yet the printout
  // shows 0x1000.
  make_journal(16, 64, kBs);
  // The sum is read back from the written descriptor, so the expected text need not fix its value.
  uint32_t sum = md::get_be32(disk.meta.data() + desc_offset(), JD_SUM_OFF);
  char sumtext[32];
  snprintf(sumtext, sizeof sumtext, "0x%x", sum);
  std::string want = std::string(
                         "\nJournal Descriptor Block\n"
                         "    journal_marker  = 0x4a6f55724e243231 [JoUrN$21]\n"
                         "    journal_root    = 0x1\n"
                         "    journal_size    = 0x40\n"
                         "    journal_slop    = 0x7\n"
                         "    journal_base    = 0x10\n"
                         "    journal_end     = 0x4f\n"
                         "    journal_blksize = 0x1000\n"
                         "    journal_sum     = ") +
                     sumtext + " (okay)\n";
  EXPECT_EQ(capture_out([](FILE* f) { Journal_print_desc(f); }), want);
  // Flipping the low bit of byte 19 turns the printed slop from 7 to 6. The stored sum then no
  // longer matches, and the printout marks it INCORRECT with the recomputed value in parentheses.
  disk.meta[desc_offset() + 19] ^= 1;
  std::string bad = capture_out([](FILE* f) { Journal_print_desc(f); });
  EXPECT_NE(bad.find("    journal_slop    = 0x6\n"), std::string::npos);
  EXPECT_NE(bad.find(std::string("    journal_sum     = ") + sumtext + " **INCORRECT** (0xffffffff)\n"),
            std::string::npos)
      << bad;
}

// A descriptor that could not be read is not shown: neither the zeroed
// in-core copy nor the sum of the bytes a previous read left in the buffer
// (which sum to 0, "(okay)").
TEST_F(JournalTest, PrintDescriptorOfAFailedReadShowsNoRecord) {
  make_journal(16, 64, kBs);
  // A good read comes first, so the read buffer already holds a valid descriptor that the failed
  // read must not print.
  ASSERT_NE(capture_out([](FILE* f) { Journal_print_desc(f); }).find("(okay)"), std::string::npos);
  // Reads of descriptor 0, the metadata group, now return half their length, which the printout
  // treats as a failed read.
  disk.fail_read_fd = 0;
  testing::internal::CaptureStderr();
  std::string out = capture_out([](FILE* f) { Journal_print_desc(f); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Journal_print_desc: Journal Descriptor read failed/Input/output error\n");
}

// The descriptor lies where the ICB says, at its whole byte offset: an ICB
// that names it 4 GiB further on is not read at the place the offset's low
// 32 bits name (where a good descriptor lies), and nothing is written
// through what is found there.
TEST_F(JournalTest, TheDescriptorOffsetKeepsItsWholeValue) {
  make_journal(16, 64, kBs);
  icb_t far = icb;
  // icb_journal_offs counts blocks. Adding 2^32 / 4096 = 1048576 blocks moves the byte offset by
  // exactly 4 GiB, while its low 32 bits stay the same.
  far.icb_journal_offs += uint32_t((uint64_t{1} << 32) / kBs);
  icb_encode(&far, icb_incore);
  testing::internal::CaptureStderr();
  std::string out = capture_out([](FILE* f) { Journal_print_desc(f); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("read failed"), std::string::npos) << err;
  EXPECT_EQ(journal_get(), -1);
  EXPECT_EQ(Journal_zero(), -1);
  EXPECT_TRUE(disk.writes.empty());
}

TEST_F(JournalTest, PrintLogFirstBuffer) {
  // Four blocks of 512 bytes at block 16: the printout names them Blocks[0x10-0x13].
  make_journal(16, 4, 512);
  LogBuf b(L(1, 0), L(1, 0));
  std::vector<uint8_t> payload{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                               'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 0x01};
  // Traced offsets: the buffer header ends at 0x28; the start item adds 24 to reach 0x40; the
  // operation adds 40 + 24 (its 20-byte payload padded to 0x18) to reach 0x80; the commit item
  // reaches 0x98; the trailer ends at jbh_len 0xb8. physblk 600 and offset 1024 print as 0x258 and
  // 0x400.
  b.trans(7, JTH_FLAG_START, 1).op(7, JOURNAL_OP_INODE, 0, 600, 1024, payload)
      .trans(7, JTH_FLAG_COMMIT, 0);
  auto bytes = b.finish();
  place(bytes, 0);
  char cks[16];
  // The checksum is taken from the finished bytes at offset 32, and both header and trailer must
  // show it.
  snprintf(cks, sizeof cks, "0x%x", md::get_be32(bytes.data(), 32));
  std::string want = std::string(
      "Journal Log LSN Scan\n"
      "    start           = 0x100000000\n"
      "    last            = 0x100000000\n"
      "\nJournal Log SG[1] Blocks[0x10-0x13]\n\n"
      "  Log Buffer Header Record:[0x10]\n"
      "  jbh_std_hdr = 0x4c475248 [LGRH] (next/0x28)\n"
      "  jbh_lsn      = 0x100000000\n"
      "  jbh_tail_lsn = 0x100000000\n"
      "  jbh_num_ops  = 0x1\n"
      "  jbh_len      = 0xb8\n"
      "  jbh_checksum = ") + cks + "\n"
      "  jbh_version  = 0x2\n"
      "\n"
      "    Log Trans Item[blk/0x10 offset/0x28]\n"
      "    jth_std_hdr = 0x4c475449 [LGTI] (next/0x40)\n"
      "    jth_tid     = 7\n"
      "    jth_flags   = 0x1 (Start)\n"
      "    jth_num_ops = 0x1\n"
      "\n"
      "      Log Operation[blk/0x10 offset/0x40]\n"
      "      jop_std_hdr = 0x4c47544f [LGTO] (next/0x80)\n"
      "      jop_tid     = 7\n"
      "      jop_type    = JOURNAL_OP_INODE (inode = 0x2c2)\n"
      "      jop_sg      = 0x0\n"
      "      jop_physblk = 0x258\n"
      "      jop_offset  = 0x400\n"
      "      jop_len     = 0x18\n"
      "\n        Data Payload:\n"
      "        0000:  4142 4344 4546 4748 494a 4b4c 4d4e 4f50  |ABCDEFGHIJKLMNOP\n"
      "        0010:  5152 5301 0000 0000  |QRS.....\n"
      "\n"
      "    Log Trans Item[blk/0x10 offset/0x80]\n"
      "    jth_std_hdr = 0x4c475449 [LGTI] (next/0x98)\n"
      "    jth_tid     = 7\n"
      "    jth_flags   = 0x10 (Commit)\n"
      "    jth_num_ops = 0x0\n"
      "\n"
      "  Log Buffer Trailer Record:[0x10 offset/0x98]\n"
      "  jbt_std_hdr = 0x4c475254 [LGRT] (next/0x0)\n"
      "  jbt_lsn      = 0x100000000\n"
      "  jbt_tail_lsn = 0x100000000\n"
      "  jbt_checksum = " + cks + "\n"
      "  jbt_pad      = 0x0\n"
      "\n"
      "------------------------------------------------------------------------\n";
  EXPECT_EQ(capture_out([](FILE* f) { Journal_print_log(f, 1); }), want);
}

// A rejected buffer (bad checksum, 72 bytes: 4 whole lines) and an empty
// block (512 bytes: 32 lines); nothing printable, so the log is empty.
TEST_F(JournalTest, PrintLogRejectedBlocksAndEmpty) {
  make_journal(16, 2, 512);
  std::vector<uint8_t> t(512, 0);
  // A 72-byte truncate record goes at block 0, and one bit of its byte 20 is flipped so it fails
  // its checksum. Block 1 stays all zeros and so has no signature.
  journal_truncate_record(t.data(), L(1, 0));
  t[20] ^= 0x10;
  place(t, 0);
  testing::internal::CaptureStderr();
  std::string out = capture_out([](FILE* f) { Journal_print_log(f, 0); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Log record at block 0x10 REJECTED [Record has invalid checksum("), std::string::npos) << err;
  EXPECT_NE(err.find("Log record at block 0x11 REJECTED [Record has no record header log signature].\n"),
            std::string::npos) << err;
  EXPECT_NE(out.find("  Log Buffer Raw Data:[0x10]\n"
                     "\n  000000  4c 47 52 48 00 00 00 28  00 00 00 01 00 00 00 00 |LGRH...(........"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\n  000030  "), std::string::npos);
  EXPECT_EQ(out.find("\n  000040  "), std::string::npos) << "72 bytes give 4 whole lines";
  EXPECT_EQ(count(out, "\n  0"), 4u + 32u);
  // The empty block's last line sits at 512 + 496 = 0x3f0, counted from the start of the area
  // rather than the block.
  EXPECT_NE(out.find("\n  0003f0  00"), std::string::npos) << "offsets count from the area start";
  EXPECT_EQ(out.substr(out.size() - 18), "    ** Empty ** \n\n");
  // No separator line appears, since no buffer was printed.
  EXPECT_EQ(count(out, "-----"), 0u);
}

TEST_F(JournalTest, TruncateAtTheLastBlockWrapsTheLsn) {
  make_journal(16, 8, kBs);
  ASSERT_EQ(journal_get(), 0);
  // With 8 blocks, block 7 is the area's last. The record goes to byte (16 + 7) * 4096 of
  // descriptor 1 as one whole block, and the returned LSN wraps to block 0 of sequence 5.
  uint64_t lsn = L(4, 7);
  ASSERT_EQ(Journal_truncate(&lsn), 0);
  EXPECT_EQ(lsn, L(5, 0));
  ASSERT_EQ(disk.writes.size(), 1u);
  EXPECT_EQ(disk.writes[0].fd, 1);
  EXPECT_EQ(disk.writes[0].offset, (16u + 7) * kBs);
  EXPECT_EQ(disk.writes[0].length, int(kBs));
  std::vector<uint8_t> want(72);
  journal_truncate_record(want.data(), L(4, 7));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), disk.jrn.begin() + (16 + 7) * kBs));

  // Block 8 lies past an 8-block area, so the call is refused, the LSN is left as given and
  // nothing is written.
  uint64_t outside = L(4, 8);
  EXPECT_EQ(Journal_truncate(&outside), -1) << "never outside the area";
  EXPECT_EQ(outside, L(4, 8));
  EXPECT_EQ(disk.writes.size(), 1u);
  // Writes to the journal group now come up half short, so the truncate fails and leaves lsn
  // untouched.
  disk.fail_write_fd = 1;
  lsn = L(4, 2);
  EXPECT_EQ(Journal_truncate(&lsn), -1);
  EXPECT_EQ(lsn, L(4, 2));
  EXPECT_TRUE(saw("Journal_truncate: write failure"));
}

TEST_F(JournalTest, ZeroWritesFourMegabyteChunks) {
  // 1536 blocks of 4096 bytes are 6 MiB: one 4 MiB write, then the 2 MiB rest.
  make_journal(16, 1536, kBs);  // 6 MiB
  // 0xCC everywhere shows which bytes the zeroing touched: the last area byte must become 0, while
  // the bytes just outside stay 0xCC.
  std::fill(disk.jrn.begin(), disk.jrn.end(), 0xCC);
  ASSERT_EQ(journal_get(), 0);
  ASSERT_EQ(Journal_zero(), 0);
  ASSERT_EQ(disk.writes.size(), 2u);
  EXPECT_EQ(disk.writes[0].offset, 16u * kBs);
  EXPECT_EQ(disk.writes[0].length, 4 << 20);
  EXPECT_EQ(disk.writes[1].offset, 16u * kBs + (4 << 20));
  EXPECT_EQ(disk.writes[1].length, 2 << 20);
  EXPECT_EQ(disk.jrn[16 * kBs - 1], 0xCC) << "nothing before the area";
  EXPECT_EQ(disk.jrn[(16 + 1536) * kBs], 0xCC) << "nothing after it";
  EXPECT_EQ(disk.jrn[(16 + 1536) * kBs - 1], 0);
  // A short write makes zeroing return -1 with errno set to W_EIO.
  disk.fail_write_fd = 1;
  EXPECT_EQ(Journal_zero(), -1);
  EXPECT_EQ(errno, W_EIO);
}

TEST_F(JournalTest, ReformatZeroesAndRebases) {
  // An area of 64 blocks of 512 bytes at block 64, with a 0x77 block at index 5 so the zeroing can
  // be seen.
  make_journal(64, 64, 512);
  place(std::vector<uint8_t>(512, 0x77), 5);
  ASSERT_EQ(journal_get(), 0);
  // With 4096-byte sectors, the area's 64 * 512 = 32768 bytes become 8 blocks of 4096, and the
  // base 64 * 512 / 4096 = 8.
  jrn_test::g_sector = 4096;
  EXPECT_EQ(Journal_reformat(), 1);
  EXPECT_EQ(disk.jrn[(64 + 5) * 512], 0);
  EXPECT_EQ(icJournal_desc->journal_size, 8u);
  EXPECT_EQ(icJournal_desc->journal_base, 8u);
}

TEST_F(JournalTest, DumpCopiesTheAreaAndReplacesTheFileWhole) {
  std::string dir = xrfs_test::base_dir() + "/jdump";
  mkdir(dir.c_str(), 0755);
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  // The dump goes to jrnraw.dat in the working directory, so the test moves into a folder of its
  // own and returns at the end.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  make_journal(16, 8, kBs);
  // A byte pattern of i * 7 lets the copy be matched against the area, which starts 16 blocks in.
  // The file must hold only the area's 8 blocks.
  for (size_t i = 0; i < disk.jrn.size(); ++i) disk.jrn[i] = uint8_t(i * 7);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Journal_dump(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nDumping raw journal data to file \"jrnraw.dat\" .\n");
  auto read_file = [] {
    std::ifstream f("jrnraw.dat", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  };
  auto got = read_file();
  ASSERT_EQ(got.size(), 8u * kBs);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), disk.jrn.begin() + 16 * kBs));
  // Every entry of the folder, temporaries too.
  auto entries = [] {
    // Counting every entry but . and .. shows a leftover temporary as a second entry.
    size_t files = 0;
    DIR* d = opendir(".");
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++files;
    closedir(d);
    return files;
  };

  // A failed read leaves the previous dump as it was, and no temporary.
  disk.fail_read_fd = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Journal_dump(), -1);
  testing::internal::GetCapturedStdout();
  // Reads work again before the old file is read back and compared.
  disk.fail_read_fd = -1;
  EXPECT_EQ(read_file(), got);
  EXPECT_TRUE(saw("Journal_dump: Cannot read into icjrn space!"));
  EXPECT_EQ(entries(), 1u);

  // So does a failed write, flush or rename of the new copy: the dump says
  // so and returns -1. When only the folder's flush after the rename fails,
  // the new copy is in place and the dump still fails.
  struct Step {
    const char* what;
    DurableCall kind;
    int nth;
    const char* message;
    bool replaced;
  } steps[] = {
      {"write", DURABLE_WRITE, 1, "Cannot write out journal dump!", false},
      {"flush of the file", DURABLE_FSYNC, 1, "Cannot write out journal dump!", false},
      {"rename", DURABLE_RENAME, 1, "Journal_dump: Cannot create \"jrnraw.dat\"!", false},
      {"flush of the folder", DURABLE_FSYNC, 2, "was written but not flushed to disk", true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    // Each step dumps a different pattern, i * 7 + 1, so a replaced file differs from got while
    // keeping its size.
    for (size_t i = 0; i < disk.jrn.size(); ++i) disk.jrn[i] = uint8_t(i * 7 + 1);
    // Messages are cleared so saw() matches only this step's message.
    jrn_test::g_msgs.clear();
    durable_reset_for_tests();
    // The step's kind of call fails with EIO at its nth use; the folder's flush is counted as the
    // second fsync, after the file's own.
    durable_fail_for_tests(st.kind, st.nth, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Journal_dump(), -1);
    testing::internal::GetCapturedStdout();
    // The fault is reset before the checks so the good dump below is not failed by it.
    durable_reset_for_tests();
    EXPECT_TRUE(saw(st.message));
    auto now = read_file();
    ASSERT_EQ(now.size(), got.size());
    EXPECT_EQ(now == got, !st.replaced);
    EXPECT_EQ(entries(), 1u);
    // The first pattern is restored and dumped again, so every step starts from a file equal to
    // got.
    for (size_t i = 0; i < disk.jrn.size(); ++i) disk.jrn[i] = uint8_t(i * 7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Journal_dump(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(), got);
  }
  // Back to the saved directory, so later tests do not run inside jdump.
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
