// SaveFile, ReplaceFile, DumpRaw, poke and DC over the fixture.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sysutil/durable_write.h"
#include "db_fixture.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "support/test_env.h"

namespace {

using db_test::DbTest;
using namespace db_test;

void quiet_syslog(int, const char*, ...) {}

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class FileCmdTest : public DbTest {
 protected:
  std::string path(const char* name) { return xrfs_test::base_dir() + "/" + name; }
};

TEST_F(FileCmdTest, SaveFollowsExtentsAndExtenderLeavingHoles) {
  const std::string p = path("saved.bin");
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("save 0x19001 " + p + "\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Saving data from inode 0x19001 to file \"" + p + "\"\n", 0), 0u) << err;
  EXPECT_NE(err.find("\rSaved        4 of        4 blocks (100%)"), std::string::npos) << err;
  auto data = slurp(p);
  ASSERT_EQ(data.size(), 5u * 4096);
  const uint8_t expect[5] = {5, 6, 0, 6, 7};  // 500, 501, hole, 600, 700
  for (int b = 0; b < 5; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(data[b * 4096], expect[b]);
    EXPECT_EQ(data[b * 4096 + 4095], expect[b]);
  }
}

TEST_F(FileCmdTest, SaveToANumberNamedFileAndNoProgressForNoBlocks) {
  idinode_t empty = file_inode(0, 0);
  put_inode(kKey << 10 | 7, empty);
  ASSERT_EQ(chdir(xrfs_test::base_dir().c_str()), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("save 0x19007 100\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Saving data from inode 0x19007 to file \"100\"\n");
  EXPECT_TRUE(slurp(path("100")).empty());
}

TEST_F(FileCmdTest, ReplaceWritesTheBlocksBackAndStopsAtAShortFile) {
  const std::string p = path("replace.bin");
  {
    std::vector<uint8_t> data(5 * 4096);
    for (int b = 0; b < 5; ++b) std::fill(data.begin() + b * 4096, data.begin() + (b + 1) * 4096, 0x40 + b);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<char*>(data.data()), data.size());
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReplaceFile(kFile, p.c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(disk.block(1, 500)[0], 0x40);
  EXPECT_EQ(disk.block(1, 501)[4095], 0x41);
  EXPECT_EQ(disk.block(1, 600)[0], 0x43);
  EXPECT_EQ(disk.block(1, 700)[0], 0x44);

  // A file of two and a half blocks: blocks 0 and 1 are written, then the
  // short read of block 3 ends the copy before anything else is touched.
  {
    std::vector<uint8_t> data(4096 * 2 + 2048, 0x55);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<char*>(data.data()), data.size());
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReplaceFile(kFile, p.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ReplaceFile: Read from file \"" + p + "\" at offset/0x3000 failed -  short read\n"),
            std::string::npos) << err;
  EXPECT_EQ(disk.block(1, 501)[0], 0x55);
  EXPECT_EQ(disk.block(1, 600)[0], 0x43);
  EXPECT_EQ(disk.block(1, 700)[0], 0x44);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReplaceFile(kFile, path("missing").c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ReplaceFile: Cannot open file", 0), 0u);
}

// ReplaceFile writes only the inode's own data blocks: a data extent (of
// the inode or of its extender) that names blocks outside its stripe group,
// a group the configuration does not have, or the fixed metadata areas at
// the start of the metadata group (the info block, the superblock, the
// journal descriptor) belongs to no file, and the whole copy is refused
// before anything is written, even the blocks of the sound extents before it.
TEST_F(FileCmdTest, ReplaceWritesOnlyInsideTheDataAreaOfItsStripeGroups) {
  const std::string p = path("replace_bad.bin");
  {
    std::vector<uint8_t> data(8 * 4096, 0x99);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<char*>(data.data()), data.size());
  }
  const uint64_t n = kKey << 10 | 8, ext = kKey << 10 | 9;
  struct Case {
    const char* what;
    uint32_t sg;
    uint64_t base, end;
    bool in_extender;
  } cases[] = {
      {"the info block", 0, 0, 0, false},
      {"the superblock", 0, 128, 129, false},
      {"the journal descriptor", 0, 275, 275, true},
      {"past the group's end", 1, 2047, 2048, false},
      {"a group not configured", 2, 900, 900, false},
      {"a group beyond the descriptor table", 300, 900, 900, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    idinode_t r = file_inode(3 * 4096, 3);
    set_ext(r, 0, EXT_FLAG_DATA, 1, 0, 800, 800);  // sound: written first if at all
    idinode_t x = file_inode(0, 0);
    idinode_t& holder = c.in_extender ? x : r;
    set_ext(holder, 1, EXT_FLAG_DATA, c.sg, 1, c.base, c.end);
    set_ext(r, 10, EXT_FLAG_LINK, 0, 0, ext, 0);
    put_inode(n, r);
    put_inode(ext, x);
    const std::vector<uint8_t> g0 = disk.g[0], g1 = disk.g[1];
    const int writes = disk.writes;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReplaceFile(n, p.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("outside the data area"), std::string::npos) << err;
    EXPECT_EQ(disk.writes, writes);
    EXPECT_TRUE(disk.g[0] == g0 && disk.g[1] == g1);
  }
  // The same file over sound extents of both groups is written.
  idinode_t r = file_inode(2 * 4096, 2);
  set_ext(r, 0, EXT_FLAG_DATA, 1, 0, 2047, 2047);
  set_ext(r, 1, EXT_FLAG_DATA, 0, 1, 276, 276);
  put_inode(n, r);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReplaceFile(n, p.c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(disk.block(1, 2047)[0], 0x99);
  EXPECT_EQ(disk.block(0, 276)[4095], 0x99);
}

// Save and dump read what they copy before they touch the file they name:
// an inode or block that cannot be read leaves that file as it was, not
// truncated to nothing.
TEST_F(FileCmdTest, SaveAndDumpLeaveTheFileAsItWasWhenNothingCanBeRead) {
  const std::string p = path("keep.bin");
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"save of an empty inode slot", [&] { EXPECT_EQ(SaveFile(kKey << 10 | 60, p.c_str()), -1); }},
      {"save of an inode that cannot be read",
       [&] {
         disk.fail_read_fd = 0;
         EXPECT_EQ(SaveFile(kFile, p.c_str()), -1);
         disk.fail_read_fd = -1;
       }},
      {"dump of a block that cannot be read",
       [&] {
         db_sg = 1;
         db_block = 600;
         disk.fail_read_fd = 1;
         EXPECT_EQ(DumpRaw(out, p.c_str()), -1);
         disk.fail_read_fd = -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(p) << "keep";
    testing::internal::CaptureStderr();
    c.run();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(p).size(), 4u);
  }
}

// A file name that names a FIFO (or any other file that is not a regular
// one) is no file to copy from: replace and DC do not wait on it for a
// writer that never comes. Each runs in a child process that a deadline
// ends, so that a wait shows as a failure rather than a hang.
TEST_F(FileCmdTest, ReplaceAndDcDoNotWaitOnAFifo) {
  const std::string fifo = path("fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& cmd : {"replace 0x19001 " + fifo + "\n", "dc " + fifo + "\n"}) {
    SCOPED_TRACE(cmd);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a deadline, not a pause: a child that waits is killed
      freopen("/dev/null", "w", stderr);
      run(cmd);
      _exit(disk.writes == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the command waited on the FIFO";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  unlink(fifo.c_str());
}

// Save and dump put their file in place only whole and flushed: when its
// bytes, their flush or the rename over the old file fail, the command
// reports the failure and the old file is exactly as it was, with no
// temporary left beside it. When only the folder's flush after the rename
// fails, the new file is in place but the command still reports failure. A
// short write goes on with the rest.
TEST_F(FileCmdTest, SaveAndDumpReplaceTheFileOnlyWhole) {
  const std::string p = path("whole.bin");
  const std::string dir = xrfs_test::base_dir();
  struct Step {
    const char* what;
    DurableCall kind;
    int nth;
    int err;
    bool replaced;  // the target holds the new copy
    int result;
  } steps[] = {
      {"write fails", DURABLE_WRITE, 1, ENOSPC, false, -1},
      {"flush of the file fails", DURABLE_FSYNC, 1, EIO, false, -1},
      {"rename fails", DURABLE_RENAME, 1, EIO, false, -1},
      {"flush of the folder fails", DURABLE_FSYNC, 2, EIO, true, -1},
      {"a short write goes on", DURABLE_WRITE, 1, 0, true, 0},
  };
  struct Cmd {
    const char* what;
    std::function<int()> run;
    size_t size;  // of the new copy
  } cmds[] = {
      {"save", [&] { return SaveFile(kFile, p.c_str()); }, 5u * 4096},
      {"dump",
       [&] {
         db_sg = 1;
         db_block = 600;
         return DumpRaw(out, p.c_str());
       },
       4096u},
  };
  auto temporaries = [&] {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, ".xrdb.", 6) == 0) ++n;
    closedir(d);
    return n;
  };
  for (const Cmd& c : cmds) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(c.what) + ": " + s.what);
      std::ofstream(p) << "keep";
      take();
      durable_reset_for_tests();
      durable_fail_for_tests(s.kind, s.nth, s.err);
      testing::internal::CaptureStderr();
      const int r = c.run();
      const std::string err = testing::internal::GetCapturedStderr();
      durable_reset_for_tests();
      EXPECT_EQ(r, s.result) << err;
      EXPECT_EQ(slurp(p).size(), s.replaced ? c.size : 4u);
      EXPECT_EQ(temporaries(), 0);
      if (s.result != 0) {
        EXPECT_NE(err.find(std::string(c.what[0] == 's' ? "SaveFile" : "DumpRaw") + ": "),
                  std::string::npos)
            << err;
        EXPECT_EQ(take().find("written to file"), std::string::npos);
      }
    }
  }
}

// A name that holds a folder or a FIFO is not a file that save or dump
// replaces: the command is refused and the name keeps what it holds.
TEST_F(FileCmdTest, SaveAndDumpDoNotReplaceWhatIsNotAFile) {
  const std::string fifo = path("out_fifo"), folder = path("out_folder");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  mkdir(folder.c_str(), 0755);
  db_sg = 1;
  db_block = 600;
  for (const std::string& p : {fifo, folder}) {
    SCOPED_TRACE(p);
    testing::internal::CaptureStderr();
    EXPECT_EQ(SaveFile(kFile, p.c_str()), -1);
    EXPECT_EQ(DumpRaw(out, p.c_str()), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SaveFile: Cannot open file \"" + p + "\""), std::string::npos) << err;
    EXPECT_NE(err.find("DumpRaw: Cannot open file \"" + p + "\""), std::string::npos) << err;
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), p == fifo);
    EXPECT_EQ(S_ISDIR(st.st_mode), p == folder);
  }
  unlink(fifo.c_str());
}

TEST_F(FileCmdTest, SaveStopsAtAReadFailure) {
  disk.fail_read_fd = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(SaveFile(kFile, path("fail.bin").c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SaveFile: PioIO read of stripe/1 block/ 0x1f4000 xfered/2048 errno/5\n"),
            std::string::npos) << err;
}

TEST_F(FileCmdTest, DumpWritesTheCurrentBlock) {
  const std::string p = path("dump.bin");
  ASSERT_EQ(run("raw\ns 1\nb 600\ndump " + p + "\n"), 0);
  EXPECT_EQ(take(), "StripeGroup 1  Disk Block 600 written to file \"" + p + "\"\n");
  auto data = slurp(p);
  ASSERT_EQ(data.size(), 4096u);
  EXPECT_EQ(data[0], 6);
}

// poke checks every argument as typed, whole, before anything is read or
// written: offsets, groups and blocks at 2^31, 2^32 and 2^63 and negative
// ones are refused with their messages, even where their low word would be
// a good offset, group or block (offset 2^32 is 0: the info block's marker
// of group 0; 2^32 + 8 and -4294967288 are 8); values are stored whole.
TEST_F(FileCmdTest, PokeChecksEveryArgumentWholeAndStoresBigEndian) {
  struct Case {
    const char* cmd;
    const char* err;  // what standard error shows (a prefix for read errors)
  } refused[] = {
      {"poke 1 500 12 5\n", "poke: Offset must be quad aligned!\n"},
      {"poke 1 500 4096 5\n", "poke: Offset must be less than 4096!\n"},
      {"poke 1 500 -8 5\n", "poke: Offset must be less than 4096!\n"},
      {"poke 1 500 0x80000000 5\n", "poke: Offset must be less than 4096!\n"},
      {"poke 1 500 0xfffffff8 5\n", "poke: Offset must be less than 4096!\n"},
      {"poke 0 0 0x100000000 1\n", "poke: Offset must be less than 4096!\n"},
      {"poke 1 500 0x100000008 7\n", "poke: Offset must be less than 4096!\n"},
      {"poke 1 500 -4294967288 7\n", "poke: Offset must be less than 4096!\n"},
      {"poke 1 500 0x8000000000000000 5\n", "poke: Offset must be less than 4096!\n"},
      {"poke 1 500 0x8000000000000008 5\n", "poke: Offset must be less than 4096!\n"},
      {"poke 2 500 8 5\n", "poke: StripeGroup must be less than 2!\n"},
      {"poke 0x80000000 500 8 5\n", "poke: StripeGroup must be less than 2!\n"},
      {"poke 0x100000001 500 8 5\n", "poke: StripeGroup must be less than 2!\n"},
      {"poke 0x8000000000000000 500 8 5\n", "poke: StripeGroup must be less than 2!\n"},
      {"poke -1 500 8 5\n", "poke: StripeGroup must be less than 2!\n"},
      // Blocks are not cut either: 2^32 is past the device's end, not block
      // 0, and the byte address of 2^63 or -1 does not fit at all.
      {"poke 1 0x100000000 8 5\n", "poke: PioIO read of stripe 1 block 4294967296 xfered (-1)"},
      {"poke 1 0x8000000000000000 8 5\n",
       "poke: PioIO read of stripe 1 block -9223372036854775808 xfered (-1) errno (22)\n"},
      {"poke 1 -1 8 5\n", "poke: PioIO read of stripe 1 block -1 xfered (-1) errno (22)\n"},
  };
  const std::vector<uint8_t> g0(disk.g[0].begin(), disk.g[0].begin() + 8192);
  const std::vector<uint8_t> g1(disk.block(1, 500), disk.block(1, 500) + 4096);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.cmd);
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(c.cmd), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, std::strlen(c.err)), c.err);
    EXPECT_EQ(disk.writes, 0);
  }
  EXPECT_TRUE(std::equal(g0.begin(), g0.end(), disk.g[0].begin())) << "group 0 untouched";
  EXPECT_TRUE(std::equal(g1.begin(), g1.end(), disk.block(1, 500)));

  // Values whole, at the first and last offsets of the block.
  struct Stored {
    const char* cmd;
    uint32_t offset;
    uint64_t value;
  } stored[] = {
      {"poke 1 500 8 0x0102030405060708\n", 8, 0x0102030405060708ull},
      {"poke 1 500 0 0x8000000000000000\n", 0, uint64_t{1} << 63},
      {"poke 1 500 4088 -1\n", 4088, ~uint64_t{0}},
      {"poke 1 500 16 0x100000000\n", 16, uint64_t{1} << 32},
  };
  for (const Stored& c : stored) {
    SCOPED_TRACE(c.cmd);
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(c.cmd), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(md::get_be64(disk.block(1, 500), c.offset), c.value);
  }
  EXPECT_EQ(disk.writes, 4);
  EXPECT_EQ(disk.block(1, 500)[24], g1[24]) << "nothing beside the values";

  // A command the language defines on the low word of its number keeps
  // that: "s 0x100000001" selects stripe group 1, whose block the dump reads.
  const std::string p = path("pokelow.bin");
  ASSERT_EQ(run("raw\ns 0x100000001\nb 500\ndump " + p + "\n"), 0);
  EXPECT_EQ(take(), "StripeGroup 1  Disk Block 500 written to file \"" + p + "\"\n");
  EXPECT_EQ(slurp(p), std::vector<uint8_t>(disk.block(1, 500), disk.block(1, 500) + 4096));
}

// A number typed to poke lands as typed or the command is refused: a number
// without a 64-bit value (08 is no octal number, not offset 0; 0509 is not
// block 40; more than 64 bits is not all ones; a negative one below -2^63
// does not wrap to offset 24) is refused with its text and nothing is
// written; the next line runs.
TEST_F(FileCmdTest, PokeOfANumberWithoutAValueWritesNothing) {
  const char* refused[][2] = {
      {"poke 1 500 08 0x1111\n", "Bad octal number '08'"},
      {"poke 1 0509 48 0x77\n", "Bad octal number '0509'"},
      {"poke 1 500 -18446744073709551592 0x3333\n",
       "Number out of range '-18446744073709551592'"},
      {"poke 1 500 32 18446744073709551616\n", "Number out of range '18446744073709551616'"},
      {"poke 1 500 40 0x10000000000000001\n", "Number out of range '0x10000000000000001'"},
      {"poke 09 500 8 1\n", "Bad octal number '09'"},
  };
  const std::vector<uint8_t> g1(disk.g[1].begin(), disk.g[1].end());
  for (const auto& c : refused) {
    SCOPED_TRACE(c[0]);
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(c[0]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(c[1]) + ". Enter \"help\" or \"?\" for help.\n");
  }
  EXPECT_EQ(disk.writes, 0);
  EXPECT_TRUE(std::equal(g1.begin(), g1.end(), disk.g[1].begin()));
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("poke 1 500 08 1\npoke 1 500 010 0x0102030405060708\n"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(disk.writes, 1);
  EXPECT_EQ(md::get_be64(disk.block(1, 500), 8), 0x0102030405060708ull) << "010 is offset 8";
}

// A name longer than the scanner keeps is reported and cut; cut, it names
// another file, so no command uses it as a file name: save does not create
// or truncate the file of the first 255 characters, replace does not copy
// that file onto the inode's blocks, and DC does not open it.
TEST_F(FileCmdTest, ANameCutToItsFirst255CharactersNamesNoFile) {
  ASSERT_EQ(chdir(xrfs_test::base_dir().c_str()), 0);
  const std::string typed(300, 'n'), cut(255, 'n');
  std::ofstream(path(cut.c_str())) << std::string(5 * 4096, 'X');
  auto saved = lib_hooks.syslog_hook;
  lib_hooks.syslog_hook = quiet_syslog;
  for (const char* cmd : {"save 0x19001 ", "replace 0x19001 ", "dc "}) {
    SCOPED_TRACE(cmd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(cmd + typed + "\nabm\n"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Name is too long. Enter \"help\" or \"?\" for help.\n");
    EXPECT_EQ(take(), "");
    EXPECT_EQ(db_mode, DB_MODE_ABM) << "the next line runs";
    db_init_state();
  }
  lib_hooks.syslog_hook = saved;
  EXPECT_EQ(slurp(path(cut.c_str())).size(), 5u * 4096) << "the cut name's file untouched";
  EXPECT_EQ(disk.writes, 0);
  EXPECT_EQ(disk.block(1, 500)[0], 5);
}

// A number typed as a file name is the name as typed: "010" is the file
// 010, not 8 (another file, which a save would truncate and a replace would
// copy onto the inode's blocks), and "0x10" the file 0x10.
TEST_F(FileCmdTest, ANumberTypedAsAFileNameIsTheNameAsTyped) {
  ASSERT_EQ(chdir(xrfs_test::base_dir().c_str()), 0);
  std::ofstream(path("8")) << "keep";
  std::ofstream(path("16")) << "keep";
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("save 0x19001 010\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Saving data from inode 0x19001 to file \"010\"\n", 0), 0u) << err;
  EXPECT_EQ(slurp(path("010")).size(), 5u * 4096);
  EXPECT_EQ(slurp(path("8")).size(), 4u) << "another file untouched";

  // Back from 010 after a change to it: the blocks take 010's bytes.
  {
    std::fstream f(path("010"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put(char(0x77));
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("replace 0x19001 010\n"), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Restoring data from inode 0x19001 to file \"010\"\n", 0), 0u) << err;
  EXPECT_EQ(disk.block(1, 500)[0], 0x77);

  ASSERT_EQ(run("raw\ns 1\nb 600\ndump 0x10\n"), 0);
  EXPECT_EQ(take(), "StripeGroup 1  Disk Block 600 written to file \"0x10\"\n");
  EXPECT_EQ(slurp(path("0x10")).size(), 4096u);
  EXPECT_EQ(slurp(path("16")).size(), 4u);
}

TEST_F(FileCmdTest, DcOfANonFileFallsBackToTheNumber) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("dc /nonexistent/path\n"), 0);
  testing::internal::GetCapturedStderr();
  std::string s = take();
  EXPECT_EQ(s.rfind("\nDumping cookie 0x0\n\nFailed to get size of inode 0x0.\n", 0), 0u) << s;
}

TEST_F(FileCmdTest, DcDumpsTheTreeInAnInodesData) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("dumpxrbtree 102404\n"), 0);
  testing::internal::GetCapturedStderr();
  std::string s = take();
  EXPECT_EQ(s.rfind("\nDumping cookie 0x19004\n\n", 0), 0u) << s;
  EXPECT_NE(s.find("B-Tree block"), std::string::npos) << s;
}

// DC reads a tree's blocks in time linear in the tree and its inodes: the
// block map of the inode and its extenders is read once, not again (from
// the inode along its extender chain) for every 2048-byte unit. A tree of
// 240 blocks in one-block extents over an inode and 23 extenders: 480 units.
TEST_F(FileCmdTest, DcReadsTheBlockMapOnce) {
  const int kInodes = 24, kPerInode = 10;
  const uint64_t first = kKey << 10 | 16;
  for (int i = 0; i < kInodes; ++i) {
    idinode_t r = file_inode(i == 0 ? uint64_t(kInodes) * kPerInode * 4096 : 0,
                             i == 0 ? uint64_t(kInodes) * kPerInode : 0);
    for (int e = 0; e < kPerInode; ++e) {
      const uint64_t fb = uint64_t(i) * kPerInode + e, disk_block = 1200 + fb;
      set_ext(r, e, EXT_FLAG_DATA, 1, fb, disk_block, disk_block);
      for (int half = 0; half < 2; ++half) {  // two free blocks of the tree
        uint8_t* b = disk.block(1, disk_block) + 2048 * half;
        md::put_be16(b, 0, XRBT_SIG);
        md::put_be16(b, 2, XRBT_TYPE_FREE);
      }
    }
    if (i + 1 < kInodes) set_ext(r, 10, EXT_FLAG_LINK, 0, 0, first + i + 1, 0);
    put_inode(first + i, r);
  }
  const int reads = disk.reads;
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("dc " + std::to_string(first) + "\n"), 0);
  testing::internal::GetCapturedStderr();
  const std::string s = take();
  const int units = kInodes * kPerInode * 2;
  EXPECT_NE(s.find(std::to_string(units) + " B-Tree blocks displayed\n"), std::string::npos)
      << s.substr(s.size() > 200 ? s.size() - 200 : 0);
  EXPECT_LE(disk.reads - reads, units + 2 * kInodes + 2);
}

}  // namespace
