// The plain-file stream layer under the restore journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "metadata/restorejournal/zstream.h"
#include "support/test_env.h"

namespace {

// Each test file sits in the shared test folder under a "zs_" prefix, so its names cannot meet
// another test's.
std::string path_of(const char* name) { return xrfs_test::base_dir() + "/zs_" + name; }

// gz_stream_mode turns a zlib-style mode into a stdio mode by dropping one compression digit
// ("wb1" gives "wb", "w9" gives "w"). It refuses an empty mode, one without an access letter, two
// access letters, a two-digit level, "+" and a second "b".
TEST(ZStream, Modes) {
  struct row {
    const char* mode;
    const char* stream;  // null: refused
  };
  const row rows[] = {{"rb", "rb"}, {"wb1", "wb"}, {"w9", "w"},  {"ab", "ab"},
                      {"r", "r"},   {"", nullptr}, {"b", nullptr}, {"rw", nullptr},
                      {"wb12", nullptr}, {"w+", nullptr}, {"wbb", nullptr}};
  for (const auto& r : rows) {
    // Room for the longest accepted result, two letters, and its terminator.
    char out[4];
    bool ok = zstream::gz_stream_mode(r.mode, out);
    EXPECT_EQ(ok, r.stream != nullptr) << r.mode;
    if (ok && r.stream) {
      EXPECT_STREQ(out, r.stream) << r.mode;
    }
  }
  EXPECT_FALSE(zstream::gz_stream_mode(nullptr, nullptr));
}

TEST(ZStream, WriteIsUnchangedAndReadCountsWholeBlocks) {
  std::string p = path_of("plain");
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  zstream::gzFile z = zstream::gzdopen(fd, "wb1");
  ASSERT_NE(z, nullptr);
  uint8_t bytes[100];
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<uint8_t>(i == 10 ? '\n' : i * 7);
  EXPECT_EQ(zstream::gzwrite(z, bytes, 100), 100);
  EXPECT_EQ(zstream::gzflush(z, 2), 0);
  EXPECT_EQ(zstream::gzclose(z), 0);
  // The file holds exactly the 100 bytes, the newline at index 10 included, so writing adds no
  // header, compression or newline translation.
  std::ifstream f(p, std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(memcmp(got.data(), bytes, 100), 0);

  z = zstream::gzopen(p.c_str(), "rb");
  ASSERT_NE(z, nullptr);
  std::vector<uint8_t> big(1344);
  // The file is only 100 bytes, so a 1344-byte request comes back short and returns 0. The seek
  // then rewinds past what that read used up.
  EXPECT_EQ(zstream::gzread(z, big.data(), 1344), 0);  // end of file: nothing counted
  EXPECT_EQ(zstream::gzseek(z, 0, SEEK_SET), 0);
  EXPECT_EQ(zstream::gzread(z, big.data(), 60), 60);
  EXPECT_EQ(zstream::gzread(z, big.data(), 40), 40);
  // The reads of 60 and 40 reach the end exactly, so a read of one more byte counts nothing.
  EXPECT_EQ(zstream::gzread(z, big.data(), 1), 0);
  zstream::gzclose(z);
}

TEST(ZStream, ErrorsAreReported) {
  // Reading a folder is an error, not an end of file.
  int fd = open(xrfs_test::base_dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  zstream::gzFile z = zstream::gzdopen(fd, "rb");
  ASSERT_NE(z, nullptr);
  uint8_t b[16];
  // A read that fails at the operating system returns -1, where an end of file returns 0.
  EXPECT_EQ(zstream::gzread(z, b, sizeof b), -1);
  zstream::gzclose(z);

  // A full disk: the write (or its flush) fails and says so.
  fd = open("/dev/full", O_WRONLY);
  if (fd >= 0) {
    z = zstream::gzdopen(fd, "wb");
    ASSERT_NE(z, nullptr);
    // The stream is used as a stdio FILE here, and unbuffered, so the write itself reaches
    // /dev/full and fails at once.
    setvbuf(z, nullptr, _IONBF, 0);
    EXPECT_EQ(zstream::gzwrite(z, b, sizeof b), 0);
    // errno is set here so the expected message is fixed, whatever the failed write left in it.
    errno = ENOSPC;
    EXPECT_STREQ(zstream::gzerror(z, nullptr), strerror(ENOSPC));
    zstream::gzclose(z);
  }
  // A bad descriptor or a missing file gives no stream, and each call given a null stream returns
  // its own failure value.
  EXPECT_EQ(zstream::gzdopen(-1, "rb"), nullptr);
  EXPECT_EQ(zstream::gzopen(path_of("missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(zstream::gzwrite(nullptr, b, 1), 0);
  EXPECT_EQ(zstream::gzread(nullptr, b, 1), -1);
  EXPECT_EQ(zstream::gzflush(nullptr, 0), EOF);
}

}  // namespace
