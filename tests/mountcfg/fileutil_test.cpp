// File and folder helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mount_fixture.h"
#include "mountcfg/fileutil.h"
#include "winsim/status.h"

namespace {

using mount_test::MountTest;

class FileUtilTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    make_dir("C:\\f");
  }
};

TEST_F(FileUtilTest, OpenFlags) {
  // The handle starts non-null so the test can see that a failed open clears it.
  FileHandle* h = reinterpret_cast<FileHandle*>(1);
  EXPECT_EQ(FileOpen("C:\\f\\a", 1, &h), 2);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(FileOpen("C:\\f\\a", 1, nullptr), 11);
  // Flags 7 opens the file that flags 1 could not find, so the later checks have a real file. A
  // second close of the cleared handle returns 4.
  ASSERT_EQ(FileOpen("C:\\f\\a", 7, &h), 0);
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(FileClose(&h), 4);
  EXPECT_EQ(FileOpen("C:\\f\\a", 12, &h), 7);
  EXPECT_EQ(FileOpen("C:\\missing\\a", 7, &h), 2);
  EXPECT_EQ(FileOpen("C:\\f", 1, &h), ERROR_ACCESS_DENIED);  // a folder is no file
  // The ".." parts never climb above the drive's root, so this resolves to a missing file, not a
  // host file.
  EXPECT_EQ(FileOpen("C:\\..\\..\\etc\\passwd", 1, &h), 2);  // never above the drive
}

// Where a file is expected, a FIFO or a device is refused at once, as a
// folder is: an open never waits for a writer to come, nor reads a stream
// that has no end.
TEST_F(FileUtilTest, NonFilesAreRefusedWithoutWaiting) {
  const std::string fifo = host("C:\\f\\fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // The link to /dev/null stands in for a device where a file is expected.
  ASSERT_EQ(symlink("/dev/null", host("C:\\f\\dev").c_str()), 0);
  // Runs the call in a thread; a call still waiting after a while is
  // released by a writer opening the FIFO, and counts as a failure.
  auto at_once = [&](const std::function<int()>& call) {
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread t([&] { result.set_value(call()); });
    bool waited = done.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    if (waited) {
      // A write-only non-blocking open of a FIFO succeeds only while a reader has it open. It
      // therefore releases a FileOpen stuck opening it, and does nothing otherwise.
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    // Join before reading the future so the thread's references to locals stay valid. A call that
    // needed the release returns -1, even if it then succeeded.
    t.join();
    int rc = done.get();
    return waited ? -1 : rc;
  };
  for (const char* path : {"C:\\f\\fifo", "C:\\f\\dev"}) {
    for (int flags : {1, 3, 7}) {
      FileHandle* h = reinterpret_cast<FileHandle*>(1);
      EXPECT_EQ(at_once([&] { return FileOpen(path, flags, &h); }), ERROR_ACCESS_DENIED)
          << path << " flags " << flags;
      EXPECT_EQ(h, nullptr);
      // The close runs in case an open wrongly left a handle behind.
      FileClose(&h);
    }
    EXPECT_EQ(at_once([&] { return FileCopy(path, "C:\\f\\copy"); }), ERROR_ACCESS_DENIED)
        << path;
  }
  // A refused copy must not leave a destination file behind.
  EXPECT_FALSE(std::filesystem::exists(host("C:\\f\\copy")));
}

TEST_F(FileUtilTest, ReadWriteSeekTruncate) {
  FileHandle* h = nullptr;
  ASSERT_EQ(FileOpen("C:\\f\\a", 7, &h), 0);
  int size = 6;
  ASSERT_EQ(FileWrite(h, "abcdef", &size), 0);
  EXPECT_EQ(size, 6);
  ASSERT_EQ(FileSeek(h, 2), 0);
  char buf[16] = {};
  size = sizeof buf;
  ASSERT_EQ(FileRead(h, buf, &size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_STREQ(buf, "cdef");
  size = sizeof buf;
  EXPECT_EQ(FileRead(h, buf, &size), 0);  // at the end
  EXPECT_EQ(size, 0);
  // Reads left the position at 6, yet "Z" lands at offset 3, giving "abcZ". The truncate therefore
  // also moves the position to the new end.
  ASSERT_EQ(FileTruncate(h, 3), 0);
  size = 1;
  ASSERT_EQ(FileWrite(h, "Z", &size), 0);
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_EQ(read_file("C:\\f\\a"), "abcZ");
}

TEST_F(FileUtilTest, MapViews) {
  write_file("C:\\f\\m", "hello world");
  FileHandle* h = nullptr;
  ASSERT_EQ(FileOpen("C:\\f\\m", 3, &h), 0);
  void* a = nullptr;
  void* b = nullptr;
  // The two views cover bytes 0–4 and 6–10 of the 11-byte file, and h->views counts both. A view
  // asking for bytes 8 to 17 runs past the end and is refused.
  ASSERT_EQ(FileMap(h, 0, 5, &a), 0);
  ASSERT_EQ(FileMap(h, 6, 5, &b), 0);
  EXPECT_EQ(h->views, 2);
  EXPECT_EQ(memcmp(b, "world", 5), 0);
  memcpy(a, "HELLO", 5);
  void* c = nullptr;
  EXPECT_EQ(FileMap(h, 8, 10, &c), ERROR_ACCESS_DENIED);  // past the mapping
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(FileUnmap(h, &a), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(FileUnmap(h, &b), 0);
  EXPECT_EQ(h->views, 0);
  // Writes through view a reach the file once the file is closed. A handle opened with flags 1
  // cannot be mapped.
  ASSERT_EQ(FileMap(h, 0, 5, &a), 0);  // a view left open is closed with the file
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_EQ(read_file("C:\\f\\m"), "HELLO world");
  ASSERT_EQ(FileOpen("C:\\f\\m", 1, &h), 0);
  EXPECT_EQ(FileMap(h, 0, 5, &a), ERROR_ACCESS_DENIED);  // read-only handle
  EXPECT_EQ(FileClose(&h), 0);
}

TEST_F(FileUtilTest, PathOperations) {
  EXPECT_EQ(FileDelete("C:\\f\\none"), 2);
  EXPECT_EQ(FileMove("C:\\f\\none", "C:\\f\\x"), 2);
  EXPECT_EQ(FileCopy("C:\\f\\none", "C:\\f\\x"), 2);
  write_file("C:\\f\\a", "first");
  write_file("C:\\f\\b", "second, longer");
  // The copy replaces the longer b entirely, with no tail left. A move onto an existing name is
  // refused.
  EXPECT_EQ(FileCopy("C:\\f\\a", "C:\\f\\b"), 0);
  EXPECT_EQ(read_file("C:\\f\\b"), "first");
  EXPECT_EQ(FileCopy("C:\\f\\a", "C:\\nofolder\\b"), 2);
  EXPECT_EQ(FileMove("C:\\f\\a", "C:\\f\\b"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(FileMove("C:\\f\\a", "C:\\f\\c"), 0);
  EXPECT_EQ(read_file("C:\\f\\c"), "first");
  FileInfo info{};
  EXPECT_EQ(FileStat("C:\\f\\c", &info), 0);
  EXPECT_EQ(info.kind, FILE_KIND_FILE);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(FileStat("C:\\f", &info), 0);
  EXPECT_EQ(info.kind, FILE_KIND_DIR);
  EXPECT_EQ(FileStat("C:\\f\\a", &info), 2);
  EXPECT_EQ(FileDelete("C:\\f\\c"), 0);
  // DirCreate returns 7 for an existing folder and 2 when the parent is missing.
  EXPECT_EQ(DirCreate("C:\\f"), 7);
  EXPECT_EQ(DirCreate("C:\\g\\h"), 2);
  EXPECT_EQ(DirCreate("C:\\g"), 0);
  std::vector<std::string> left;
  // Only b remains: a was moved to c and c was deleted, so any other name would be a copy's
  // temporary.
  for (auto& e : std::filesystem::directory_iterator(host("C:\\f"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"b"});  // no temporary left by the copy
}

TEST_F(FileUtilTest, Listing) {
  write_file("C:\\f\\b.txt", "12");
  write_file("C:\\f\\A.txt", "1");
  DirHandle* d = nullptr;
  char name[64];
  FileInfo info{};
  // DirOpen already returns the first entry, ".", and DirNext returns 2 after the last. DirClose
  // clears the handle, and a second call on it is harmless.
  ASSERT_EQ(DirOpen("C:\\f", sizeof name, name, &info, &d), 0);
  std::vector<std::string> seen{name};
  EXPECT_EQ(info.kind, FILE_KIND_DIR);
  int rc;
  while ((rc = DirNext(d, sizeof name, name, &info)) == 0) seen.emplace_back(name);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "A.txt", "b.txt"}));
  DirClose(&d);
  EXPECT_EQ(d, nullptr);
  DirClose(&d);
  char tiny[3];
  ASSERT_EQ(DirOpen("C:\\f", sizeof tiny, tiny, &info, &d), 0);
  // With a 3-byte buffer, the second DirNext gives "A.txt" cut to "A." plus a terminator. The size
  // is still that of A.txt.
  DirNext(d, sizeof tiny, tiny, &info);
  DirNext(d, sizeof tiny, tiny, &info);
  EXPECT_STREQ(tiny, "A.");  // cut, terminated
  EXPECT_EQ(info.size, 1);
  DirClose(&d);
  // A failed DirOpen leaves the handle null.
  EXPECT_NE(DirOpen("C:\\none", sizeof name, name, &info, &d), 0);
  EXPECT_EQ(d, nullptr);
}

}  // namespace
