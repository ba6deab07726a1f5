// Durable files: which descriptor takes each transfer (direct and
// synchronous, or synchronous alone where the file system refuses direct
// I/O), misaligned buffers and offsets, and the bytes read back through the
// page cache afterwards.
#include "winsim/durable_file.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/durable_recorder.h"
#include "support/test_env.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

// Folders to try: the test's own, and tmpfs where the host has one.
std::vector<std::string> folders() {
  std::vector<std::string> out = {xrfs_test::base_dir()};
  struct statfs fs;
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == kTmpfsMagic && access("/dev/shm", W_OK) == 0)
    out.push_back("/dev/shm");
  return out;
}

std::vector<uint8_t> file_bytes(const std::string& path, uint64_t off, size_t n) {
  std::vector<uint8_t> v(n, 0xEE);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(off));
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
  return v;
}

struct Transfer {
  const char* what;
  size_t buf_offset;   // from a 4096-aligned block
  uint64_t off;
  size_t n;
  bool direct_if_offered;  // goes to the direct descriptor where there is one
};

const Transfer kTransfers[] = {
    {"aligned", 0, 8192, 8192, true},
    {"buffer off the alignment (bounced)", 4, 4096, 4096, true},
    {"offset and length off the alignment", 0, 100, 300, false},
};

TEST(DurableFile, EveryWriteIsSynchronousAndAlignedOnesGoDirect) {
  for (const std::string& dir : folders()) {
    SCOPED_TRACE(dir);
    const std::string path = dir + "/durable-" + std::to_string(getpid()) + ".img";
    durable_rec::Recorder rec;
    winsim::DurableFile f;
    ASSERT_EQ(winsim::durable_open(path.c_str(), O_CREAT, 0600, &f), 0);
    EXPECT_TRUE(fcntl(f.fd, F_GETFL) & O_DSYNC);
    EXPECT_FALSE(fcntl(f.fd, F_GETFL) & O_DIRECT);
    const bool direct = f.direct_fd >= 0;
    EXPECT_EQ(direct, durable_rec::direct_io_available(dir));
    if (direct) {
      EXPECT_EQ(fcntl(f.direct_fd, F_GETFL) & (O_DIRECT | O_DSYNC), O_DIRECT | O_DSYNC);
      EXPECT_LE(f.io_align, 4096u);
    }
    std::vector<uint8_t> block(3 * 65536);
    uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block.data()) + 4095) &
                                               ~uintptr_t{4095});
    uint8_t fill = 1;
    for (const Transfer& t : kTransfers) {
      SCOPED_TRACE(t.what);
      const size_t before = rec.writes().size();
      uint8_t* p = base + t.buf_offset;
      memset(p, fill, t.n);
      size_t done = 0;
      ASSERT_EQ(winsim::durable_transfer(f, true, p, t.n, t.off, &done), 0);
      EXPECT_EQ(done, t.n);
      auto writes = rec.writes();
      ASSERT_GT(writes.size(), before);
      for (size_t i = before; i < writes.size(); ++i) {
        EXPECT_TRUE(writes[i].fd_flags & O_DSYNC);
        const bool went_direct = writes[i].fd_flags & O_DIRECT;
        EXPECT_EQ(went_direct, direct && t.direct_if_offered);
        if (went_direct) {
          EXPECT_EQ(writes[i].buf % f.mem_align, 0u);
        }
      }
      // What a reader through the page cache sees, and the transfer back.
      EXPECT_EQ(file_bytes(path, t.off, t.n), std::vector<uint8_t>(t.n, fill));
      memset(p, 0, t.n);
      ASSERT_EQ(winsim::durable_transfer(f, false, p, t.n, t.off, &done), 0);
      EXPECT_EQ(std::vector<uint8_t>(p, p + t.n), std::vector<uint8_t>(t.n, fill));
      ++fill;
    }
    // A read that meets the end of the file stops short.
    size_t done = 0;
    ASSERT_EQ(winsim::durable_transfer(f, false, base, 4096, 16384, &done), 0);
    EXPECT_EQ(done, 0u);
    winsim::durable_close(&f);
    EXPECT_EQ(f.fd, -1);
    unlink(path.c_str());
  }
}

TEST(DurableFile, FileSystemRefusingDirectIoFallsBackToSynchronousWrites) {
  const std::string path = xrfs_test::base_dir() + "/refusing.img";
  const struct {
    const char* what;
    durable_rec::Refusals refuse;
  } cases[] = {
      {"refused at open", {.direct_open = true}},
      {"refused per transfer", {.direct_io = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    durable_rec::Recorder rec(c.refuse);
    winsim::DurableFile f;
    ASSERT_EQ(winsim::durable_open(path.c_str(), O_CREAT, 0600, &f), 0);
    if (c.refuse.direct_open) {
      EXPECT_EQ(f.direct_fd, -1);
      ASSERT_EQ(rec.opens().size(), 2u);  // the synchronous one, and the refused direct one
      EXPECT_TRUE(rec.opens()[0].flags & O_DSYNC);
      EXPECT_TRUE(rec.opens()[1].flags & O_DIRECT);
    }
    std::vector<uint8_t> block(8192);
    uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block.data()) + 4095) &
                                            ~uintptr_t{4095});
    memset(p, 0x6B, 4096);
    size_t done = 0;
    ASSERT_EQ(winsim::durable_transfer(f, true, p, 4096, 4096, &done), 0);
    EXPECT_EQ(done, 4096u);
    auto writes = rec.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_TRUE(writes.back().fd_flags & O_DSYNC);
    EXPECT_FALSE(writes.back().fd_flags & O_DIRECT);
    EXPECT_EQ(file_bytes(path, 4096, 4096), std::vector<uint8_t>(4096, 0x6B));
    winsim::durable_close(&f);
    unlink(path.c_str());
  }
}

TEST(DurableFile, OpenFailureLeavesNothingOpen) {
  winsim::DurableFile f;
  const std::string missing = xrfs_test::base_dir() + "/no/such/file";
  EXPECT_EQ(winsim::crt_errno_from_linux(winsim::durable_open(missing.c_str(), 0, 0, &f)), W_ENOENT);
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(f.direct_fd, -1);
  const std::string path = xrfs_test::base_dir() + "/exists.img";
  ASSERT_EQ(winsim::durable_open(path.c_str(), O_CREAT, 0600, &f), 0);
  winsim::DurableFile again;
  EXPECT_EQ(winsim::crt_errno_from_linux(winsim::durable_open(path.c_str(), O_CREAT | O_EXCL, 0600, &again)),
            W_EEXIST);
  winsim::durable_close(&f);
  unlink(path.c_str());
}

// A file the open makes is there after a power cut only once its folder's
// entry is flushed: when that flush fails, the open fails and leaves no file
// behind; a file that was there needs no such flush.
TEST(DurableFile, AMadeFileWhoseFolderCannotBeFlushedIsNotReportedOpen) {
  const std::string path = xrfs_test::base_dir() + "/made.img";
  unlink(path.c_str());
  for (int extra : {0, O_EXCL}) {
    SCOPED_TRACE(extra ? "created exclusively" : "created when missing");
    durable_rec::Recorder rec({.flush = true});
    winsim::DurableFile f;
    EXPECT_EQ(winsim::durable_open(path.c_str(), O_CREAT | extra, 0600, &f), EIO);
    EXPECT_EQ(f.fd, -1);
    EXPECT_EQ(f.direct_fd, -1);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file made was left";
  }
  std::ofstream(path) << "there";
  {
    durable_rec::Recorder rec({.flush = true});
    winsim::DurableFile f;
    ASSERT_EQ(winsim::durable_open(path.c_str(), O_CREAT, 0600, &f), 0);
    winsim::durable_close(&f);
  }
  unlink(path.c_str());
}

}  // namespace
