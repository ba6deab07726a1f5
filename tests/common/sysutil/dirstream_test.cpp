// Directory streams: the pattern rule, reading, positions, seeking by
// re-reading, and the errno of each failure.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/sysutil/sysutil.h"
#include "sysutil_fixture.h"
#include "winsim/status.h"

namespace {

using sysutil_test::test_dir;
using sysutil_test::write_file;

// Collects names in the order dir_read hands them out, until it returns null. Each entry's
// name_len must match the length of its text. SeekReReadsFromTheStart indexes this order by stream
// position.
std::vector<std::string> read_all(dir_stream_t* s) {
  std::vector<std::string> names;
  while (dir_entry_t* e = dir_read(s)) {
    EXPECT_EQ(e->name_len, strlen(e->name));
    names.emplace_back(e->name);
  }
  return names;
}

// dir_open adds "*" to the path to make the search pattern, putting a separator in only when the
// path does not already end in one. For example, "C:\\" becomes "C:\\*", and a path ending in "/"
// keeps that slash.
TEST(DirStream, PatternRule) {
  std::string dir = test_dir();
  const char* host = getenv("XRFS_HOST_DIR");
  ASSERT_NE(host, nullptr);
  // This is the folder under XRFS_HOST_DIR that the "C:\\" case relies on.
  std::filesystem::create_directories(std::string(host) + "/drives/c");
  struct Case {
    std::string path;
    std::string pattern;
  } cases[] = {
      {dir, dir + "\\*"},
      {dir + "/", dir + "/*"},
      {dir + "\\", dir + "\\*"},
      {"C:\\", "C:\\*"},
  };
  for (const Case& c : cases) {
    dir_stream_t* s = dir_open(c.path.c_str());
    ASSERT_NE(s, nullptr) << c.path;
    EXPECT_EQ(std::string(s->pattern), c.pattern);
    // No search exists yet after opening. CloseReportsAFailedSearchClose shows one appears only
    // after the first read.
    EXPECT_EQ(s->position, 0);
    EXPECT_EQ(s->search, nullptr);
    EXPECT_EQ(dir_close(s), 0);
  }
}

TEST(DirStream, OpenErrors) {
  std::string dir = test_dir();
  write_file(dir + "/file", "x");
  struct Case {
    const char* path;
    int err;
  } cases[] = {
      {nullptr, W_EFAULT},
      {"", W_ENOTDIR},
  };
  for (const Case& c : cases) {
    // errno is set to 99 first, so the check proves that dir_open wrote it rather than leaving an
    // older value.
    errno = 99;
    EXPECT_EQ(dir_open(c.path), nullptr);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(dir_open((dir + "/file").c_str()), nullptr);
  EXPECT_EQ(errno, W_ENOTDIR);
  EXPECT_EQ(dir_open((dir + "/none").c_str()), nullptr);
  EXPECT_EQ(errno, W_ENOENT);

  // No memory for the stream or its texts.
  alloc_hook_fn saved = lib_hooks.alloc_hook;
  // Each pass fails a different allocation: the first, then the second, then the third. Whichever
  // one fails, dir_open returns null with W_ENOMEM. The counters are static so the lambda captures
  // nothing and can stand as a plain hook function.
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    static int calls, limit;
    calls = 0;
    limit = fail_at;
    lib_hooks.alloc_hook = [](size_t a, size_t n, const char* s, int l) -> void* {
      return ++calls == limit ? nullptr : alloc_aligned(a, n, s, l);
    };
    errno = 0;
    EXPECT_EQ(dir_open(dir.c_str()), nullptr) << fail_at;
    EXPECT_EQ(errno, W_ENOMEM);
  }
  lib_hooks.alloc_hook = saved;
}

TEST(DirStream, ReadTellAndEnd) {
  std::string dir = test_dir();
  for (const char* n : {"a", "bb", "ccc"}) write_file(dir + "/" + n, "");
  dir_stream_t* s = dir_open(dir.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dir_tell(s), 0);
  // Each read advances the position by one, so three reads leave it at 3.
  for (long i = 1; i <= 3; ++i) {
    ASSERT_NE(dir_read(s), nullptr);
    EXPECT_EQ(dir_tell(s), i);
  }
  dir_rewind(s);
  EXPECT_EQ(dir_tell(s), 0);
  std::vector<std::string> names = read_all(s);
  // The end of the listing leaves errno at 0, which tells an end apart from a failed read.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{".", "..", "a", "bb", "ccc"}));
  // There are five names: the three files plus "." and "..". The set check ignores order, and the
  // size check rules out repeats.
  EXPECT_EQ(names.size(), 5u);
  // Once the listing ends, the position is -1, and further reads return null without setting
  // errno.
  EXPECT_EQ(dir_tell(s), -1);
  EXPECT_EQ(dir_read(s), nullptr);
  EXPECT_EQ(errno, 0);
  // Rewinding after the end starts over.
  dir_rewind(s);
  EXPECT_EQ(read_all(s).size(), 5u);
  EXPECT_EQ(dir_close(s), 0);
}

// Six entries are read: the four files, "." and "..". dir_seek reaches a position by reading again
// from the start. So after dir_seek(s, 3), which follows the seek to 5 and goes backwards, the
// next read still returns first[3].
TEST(DirStream, SeekReReadsFromTheStart) {
  std::string dir = test_dir();
  for (const char* n : {"a", "b", "c", "d"}) write_file(dir + "/" + n, "");
  dir_stream_t* s = dir_open(dir.c_str());
  ASSERT_NE(s, nullptr);
  std::vector<std::string> first = read_all(s);
  ASSERT_EQ(first.size(), 6u);

  for (long pos : {0L, 2L, 5L, 3L}) {
    EXPECT_EQ(dir_seek(s, pos), 0);
    EXPECT_EQ(dir_tell(s), pos);
    dir_entry_t* e = dir_read(s);
    if (pos < 6) {
      ASSERT_NE(e, nullptr) << pos;
      EXPECT_EQ(std::string(e->name), first[pos]);
    }
  }
  // -1 is accepted as a position and means the end.
  EXPECT_EQ(dir_seek(s, -1), 0);
  EXPECT_EQ(dir_tell(s), -1);
  EXPECT_EQ(dir_read(s), nullptr);

  // Past the end: the stream ends.
  EXPECT_EQ(dir_seek(s, 100), -1);
  // Seeking to 100, past the six entries, fails but still leaves the stream at its end.
  EXPECT_EQ(dir_tell(s), -1);

  errno = 0;
  // Negative positions other than -1 are refused with W_EINVAL.
  EXPECT_EQ(dir_seek(s, -2), -1);
  EXPECT_EQ(errno, W_EINVAL);
  EXPECT_EQ(dir_close(s), 0);
}

TEST(DirStream, NullAndForeignStreams) {
  errno = 0;
  EXPECT_EQ(dir_read(nullptr), nullptr);
  EXPECT_EQ(errno, W_EFAULT);
  errno = 0;
  EXPECT_EQ(dir_close(nullptr), -1);
  EXPECT_EQ(errno, W_EFAULT);
  errno = 0;
  EXPECT_EQ(dir_tell(nullptr), -1);
  EXPECT_EQ(errno, W_EFAULT);
  errno = 0;
  EXPECT_EQ(dir_seek(nullptr, 0), -1);
  EXPECT_EQ(errno, W_EFAULT);

  // A zeroed stream that did not come from dir_open is refused with W_EINVAL, not the W_EFAULT
  // given for null.
  dir_stream_t foreign{};
  errno = 0;
  EXPECT_EQ(dir_read(&foreign), nullptr);
  EXPECT_EQ(errno, W_EINVAL);
  errno = 0;
  EXPECT_EQ(dir_close(&foreign), -1);
  EXPECT_EQ(errno, W_EINVAL);
}

TEST(DirStream, CloseReportsAFailedSearchClose) {
  std::string dir = test_dir();
  dir_stream_t* s = dir_open(dir.c_str());
  ASSERT_NE(s, nullptr);
  ASSERT_NE(dir_read(s), nullptr);  // a search is open
  ASSERT_NE(s->search, nullptr);
  // Pull the search's descriptor away, so closing the search fails.
  close(dirfd(static_cast<DIR*>(s->search)));
  // With its descriptor already closed, closing the DIR fails. dir_close passes that on as -1 with
  // W_EBADF.
  errno = 0;
  EXPECT_EQ(dir_close(s), -1);
  EXPECT_EQ(errno, W_EBADF);
}

TEST(DirStream, FolderRemovedAfterOpen) {
  std::string dir = test_dir() + "/gone";
  std::filesystem::create_directories(dir);
  dir_stream_t* s = dir_open(dir.c_str());
  ASSERT_NE(s, nullptr);
  // The folder is removed after the open. The first read then fails with W_ENOENT and puts the
  // stream at its end, yet closing still succeeds.
  std::filesystem::remove(dir);
  EXPECT_EQ(dir_read(s), nullptr);
  EXPECT_EQ(errno, W_ENOENT);
  EXPECT_EQ(dir_tell(s), -1);
  EXPECT_EQ(dir_close(s), 0);
}

}  // namespace
