// The file system's control-code wrappers, against a fake file-system object
// registered with the control dispatch: request bytes by offset, answer
// decoding, result codes, refusals without a request, and objects that do
// not lie on the file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "metadata/fsctl/fsctl_wrappers.h"
#include "support/test_env.h"
#include "winsim/errors.h"
#include "winsim/fsctl.h"
#include "winsim/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads four bytes as a little-endian value. The top byte is widened to uint32_t before the 24-bit
// shift so that a byte of 0x80 or more does not shift into the sign bit of an int. For example,
// bytes 01 02 03 04 give 0x04030201.
uint32_t le32(const Bytes& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t{b[off + 3]} << 24);
}
// Joins two little-endian halves, low half first. With the answer pattern of byte i = i + 1,
// offset 0 gives 0x0807060504030201.
uint64_t le64(const Bytes& b, size_t off) { return le32(b, off) | (uint64_t{le32(b, off + 4)} << 32); }
// Writes v low byte first, the order le32 reads back. The fake answers use it to place a field
// where a wrapper is expected to decode it.
void set32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void set64(uint8_t* b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A fake file-system volume: answers the codes it serves for objects below
// its folder and declines everything else (ERROR_INVALID_FUNCTION), as the
// driver does for objects on other file systems.
class FakeFs {
 public:
  using Answer = std::function<void(uint8_t* out, DWORD size)>;

  // root_ is matched as a prefix of each request's host path, so every object below the folder
  // counts as on the volume.
  explicit FakeFs(std::string root) : root_(std::move(root)) {}
  // Drops every handler that serve registered. Each handler captures this, so none may stay
  // registered after the fake is gone.
  ~FakeFs() {
    for (int t : tokens_) winsim::ctl_unregister(t);
  }

  // Serves code; answer (may be empty) writes the reply into the record.
  void serve(DWORD code, Answer answer = {}) {
    // Every call registers one more handler and keeps its token for the destructor. RequestRecords
    // keeps a map so that it serves each code only once.
    tokens_.push_back(winsim::ctl_register(code, [this, code, answer](const winsim::CtlRequest& r) {
      // Objects outside the folder are declined before anything is recorded. So requests,
      // last_code and last_in only ever describe requests for objects on the volume.
      if (r.host_path.compare(0, root_.size(), root_) != 0) return DWORD{ERROR_INVALID_FUNCTION};
      ++requests;
      last_code = code;
      last_size = r.in_size;
      // The wrappers must pass one buffer as both input and output, with equal sizes. That shared
      // buffer is what lets an answer land in the caller's record.
      EXPECT_EQ(r.in, r.out);
      EXPECT_EQ(r.in_size, r.out_size);
      auto* in = static_cast<const uint8_t*>(r.in);
      // The input is copied before fail or answer overwrite the shared buffer, so last_in holds
      // exactly what was sent. A null input gives an empty copy.
      last_in = in ? Bytes(in, in + r.in_size) : Bytes();
      // A failure returns without setting *returned, after filling the record with 0xEE. Outputs
      // that a test finds unchanged therefore show that the wrapper copied nothing from the
      // record.
      if (fail != ERROR_SUCCESS) {
        // A failing driver may still scribble over the buffer.
        if (r.out) memset(r.out, 0xEE, r.out_size);
        return fail;
      }
      if (answer) answer(static_cast<uint8_t*>(r.out), r.out_size);
      *r.returned = r.out_size < answer_bytes ? r.out_size : answer_bytes;
      return DWORD{ERROR_SUCCESS};
    }));
  }

  // Counts only requests that passed the folder test, including failed ones.
  int requests = 0;
  DWORD last_code = 0;
  DWORD last_size = 0;
  Bytes last_in;
  // The Windows error the next requests return. ERROR_SUCCESS lets them answer normally.
  DWORD fail = ERROR_SUCCESS;
  DWORD answer_bytes = ~DWORD{0};  // the bytes a success says it answered (cut to the record)

 private:
  std::string root_;
  std::vector<int> tokens_;
};

// fd_ is a file inside the served folder. other_fd_ is a file beside that folder, which fs_
// declines as an object on another file system.
class FsctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must give the same text as the root given to fs_. fs_ is built when the fixture is
    // constructed, before SetUp runs, so it cannot take root_.
    root_ = xrfs_test::base_dir() + "/fsvol";
    // The result is ignored, so a folder left by an earlier test is simply reused.
    mkdir(root_.c_str(), 0755);
    fd_ = open_file(root_ + "/file");
    other_fd_ = open_file(xrfs_test::base_dir() + "/elsewhere");
  }
  void TearDown() override {
    close(fd_);
    close(other_fd_);
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
  // returning void. A failed open returns -1, which later calls see as a bad descriptor.
  static int open_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_GE(fd, 0) << path;
    return fd;
  }

  std::string root_;
  int fd_ = -1;
  int other_fd_ = -1;
  FakeFs fs_{xrfs_test::base_dir() + "/fsvol"};
};

// Each row lists the Windows codes that must map to the errno value on its left. Codes that are
// absent from the mapping, such as 1000 and 0xFFFFFFFF, fall into the 22 row, the same fallback
// that CoreResultCodes sees for 9999.
TEST(FsctlMapError, Table) {
  const std::map<int, std::vector<uint32_t>> table = {
      {0, {0}},
      {2, {2, 3, 51, 52, 53, 110, 148, 234, 259}},
      {4, {258}},
      {7, {111, 122}},
      {8, {11, 193}},
      {10, {128}},
      {12, {8, 14}},
      {13, {5, 32, 33, 65, 288}},
      {14, {12, 29, 30, 998}},
      {16, {54, 142, 170}},
      {17, {80, 145, 183}},
      {19, {55, 64}},
      {22, {1, 6, 13, 87, 123, 267, 7, 21, 1000, 0xFFFFFFFFu}},
      {23, {4, 18, 36}},
      {28, {39, 112}},
      {32, {109, 230, 231, 232, 233}},
      {40, {50, 120}},
  };
  for (const auto& [err, codes] : table)
    for (uint32_t c : codes) EXPECT_EQ(fsctl_map_error(c), err) << "windows error " << c;
}

TEST_F(FsctlTest, CoreResultCodes) {
  fs_.serve(0x800A0018u);
  // With a size of 0 and no record, fsctl_fd returns the raw Windows result, which is 0 on
  // success.
  EXPECT_EQ(fsctl_fd(fd_, 0, 0x800A0018u, nullptr), 0u);
  EXPECT_EQ(fs_.requests, 1);

  // A descriptor that is not open: Windows error 6, errno 22, no request.
  errno = 0;
  // -1 is refused before any dispatch: the handler is not reached and requests stays at 1.
  // fsctl_fd reports the Windows code and sets errno, while the named wrapper returns the errno
  // value itself.
  EXPECT_EQ(fsctl_fd(-1, 0, 0x800A0018u, nullptr), uint32_t{ERROR_INVALID_HANDLE});
  EXPECT_EQ(errno, W_EINVAL);
  EXPECT_EQ(fsctl_800a0018(-1), W_EINVAL);
  EXPECT_EQ(fs_.requests, 1);

  // The driver's own errors come back converted, unknown ones as 22.
  fs_.fail = ERROR_ACCESS_DENIED;
  // The two layers differ. fsctl_fd returns the driver's Windows code unchanged and leaves the
  // converted value in errno.
  EXPECT_EQ(fsctl_fd(fd_, 0, 0x800A0018u, nullptr), uint32_t{ERROR_ACCESS_DENIED});
  EXPECT_EQ(errno, W_EACCES);
  EXPECT_EQ(fsctl_800a0018(fd_), W_EACCES);
  fs_.fail = 9999;
  EXPECT_EQ(fsctl_800a0018(fd_), W_EINVAL);
  EXPECT_EQ(errno, W_EINVAL);
  // 112 is in the 28 row of the mapping table, which this test shows to be W_ENOSPC.
  fs_.fail = 112;
  EXPECT_EQ(fsctl_800a0018(fd_), W_ENOSPC);
}

TEST_F(FsctlTest, NotOnTheFileSystem) {
  // Nothing registered at all, and a volume that declines a file outside it:
  // both answer ERROR_INVALID_FUNCTION, which the wrappers report as 22 and
  // without touching their outputs.
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    if (registered) {
      // These answers would overwrite outputs if they were ever reached, so unchanged a1, a2 and
      // cookie values show that the wrappers took nothing from a declined request.
      fs_.serve(0x800A0000u, [](uint8_t* b, DWORD) { set64(b, 0, 1); });
      fs_.serve(FSCTL_GET_COOKIE, [](uint8_t* b, DWORD) { set64(b, 8, 1); });
    }
    // The first pass uses fd_ while nothing is registered. The second pass uses other_fd_, which
    // fs_ declines by its path.
    int fd = registered ? other_fd_ : fd_;
    uint64_t a1 = 5, a2 = 6;
    errno = 0;
    EXPECT_EQ(fsctl_800a0000(fd, &a1, &a2, 1, 2, 3), W_EINVAL);
    EXPECT_EQ(errno, W_EINVAL);
    EXPECT_EQ(a1, 5u);
    EXPECT_EQ(a2, 6u);
    // The record starts zeroed, so fsctl_cookie_of reads 0 as long as nothing was written into it.
    uint8_t rec[FSCTL_COOKIE_RECORD_SIZE] = {};
    EXPECT_EQ(fsctl_fd(fd, sizeof rec, FSCTL_GET_COOKIE, rec), uint32_t{ERROR_INVALID_FUNCTION});
    EXPECT_EQ(fsctl_get_cookie(fd, rec), W_EINVAL);
    EXPECT_EQ(fsctl_cookie_of(rec), 0u);
  }
  // Zero over both passes, because the decline comes before the counter is increased.
  EXPECT_EQ(fs_.requests, 0);
}

TEST_F(FsctlTest, CookieThroughDescriptorAndOpenedFolder) {
  // Checks that the caller's record, with its marker byte 0xAB, reaches the driver at full record
  // size. The answer then places the cookie at FSCTL_COOKIE_OFF.
  fs_.serve(FSCTL_GET_COOKIE, [](uint8_t* b, DWORD size) {
    EXPECT_EQ(size, FSCTL_COOKIE_RECORD_SIZE);
    EXPECT_EQ(b[0], 0xAB);  // the caller's record goes in as it is
    set64(b, FSCTL_COOKIE_OFF, 0x0080000000001234ull);
  });
  uint8_t rec[FSCTL_COOKIE_RECORD_SIZE] = {};
  rec[0] = 0xAB;
  EXPECT_EQ(fsctl_get_cookie(fd_, rec), 0);
  EXPECT_EQ(fsctl_cookie_of(rec), 0x0080000000001234ull);
  EXPECT_EQ(fs_.last_code, FSCTL_GET_COOKIE);

  // Folders open too; the handle form sends the same request.
  winsim::CtlHandle h = fsctl_open(root_.c_str());
  ASSERT_NE(h, nullptr);
  memset(rec, 0, sizeof rec);
  rec[0] = 0xAB;
  EXPECT_EQ(fsctl_handle(h, sizeof rec, FSCTL_GET_COOKIE, rec), 0u);
  EXPECT_EQ(fsctl_cookie_of(rec), 0x0080000000001234ull);
  EXPECT_EQ(fsctl_close(h), 0);

  // A path that does not exist yields no handle, and closing a null handle is refused with
  // W_EINVAL.
  EXPECT_EQ(fsctl_open((root_ + "/missing").c_str()), nullptr);
  EXPECT_EQ(fsctl_close(nullptr), W_EINVAL);
}

// One packing case: the call, its code and record size, and the fields it
// must set; every other byte of the record must be zero.
struct Field {
  // Byte offset within the request record; the value is written little-endian from here.
  size_t off;
  int width;  // 1, 2, 4 or 8 bytes
  uint64_t value;
};
// size is the exact request length the wrapper must send. fields lists the only bytes that may be
// non-zero.
struct PackCase {
  const char* name;
  DWORD code;
  DWORD size;
  std::function<int(int fd)> call;
  std::vector<Field> fields;
};

// Every case must make exactly one request of its code and size. Its bytes are compared with a
// zeroed record carrying fields little-endian: for example, {16, 4, 3} expects byte 16 to be 3 and
// bytes 17 to 19 to be 0.
TEST_F(FsctlTest, RequestRecords) {
  // Every byte is distinct, so a field written at the wrong offset or with its halves swapped
  // shows up.
  const uint64_t big = 0x1122334455667788ull;
  const std::vector<PackCase> cases = {
      {"800a0000", 0x800A0000u, 32,
       [&](int fd) {
         uint64_t a1 = big, a2 = ~big;
         return fsctl_800a0000(fd, &a1, &a2, 3, 4, 5);
       },
       {{0, 8, big}, {8, 8, ~big}, {16, 4, 3}, {20, 4, 4}, {24, 4, 5}}},
      {"800a0004", 0x800A0004u, 32,
       [&](int fd) {
         // Only a1 and a2 are sent. a3 and a4 are outputs that AnswersDecoded reads back from
         // offsets 16 and 24, so their 9s must not appear in the record.
         uint64_t a1 = big, a2 = 7, a3 = 9, a4 = 9;
         return fsctl_800a0004(fd, &a1, &a2, &a3, &a4);
       },
       {{0, 8, big}, {8, 8, 7}}},
      {"800a0008 value", 0x800A0008u, 264,
       [](int fd) {
         // Mode 3 has bit 0 set, so the text is an output: the value goes in at offset 8 and
         // "ignored" is not sent. The mode 2 case below sends the text at offset 8 instead of the
         // value.
         uint32_t v = 0xCAFE;
         char text[FSCTL_TEXT_SIZE] = "ignored";
         return fsctl_800a0008(fd, 3, &v, text);
       },
       {{0, 4, 3}, {8, 4, 0xCAFE}}},
      {"800a0008 text", 0x800A0008u, 264,
       [](int fd) {
         uint32_t v = 0xCAFE;
         char text[FSCTL_TEXT_SIZE] = "ab";
         return fsctl_800a0008(fd, 2, &v, text);
       },
       {{0, 4, 2}, {8, 1, 'a'}, {9, 1, 'b'}}},
      {"800a0010", 0x800A0010u, 16, [](int fd) { return fsctl_800a0010(fd, 9); }, {{4, 4, 0x100}}},
      {"800a0010 none", 0x800A0010u, 0, [](int fd) { return fsctl_800a0010(fd, 0); }, {}},
      {"800a0014", 0x800A0014u, 0, [](int fd) { return fsctl_800a0014(fd); }, {}},
      {"800a001c", 0x800A001Cu, 0, [](int fd) { return fsctl_800a001c(fd); }, {}},
      {"800a0034", 0x800A0034u, 0, [](int fd) { return fsctl_800a0034(fd); }, {}},
      {"800a0038", 0x800A0038u, 0, [](int fd) { return fsctl_800a0038(fd); }, {}},
      {"800a0028", 0x800A0028u, 8,
       [](int fd) {
         // The value is output only, so the 8-byte record goes out as zeros.
         uint64_t v = 1;
         return fsctl_800a0028(fd, &v);
       },
       {}},
      {"800a002c", 0x800A002Cu, 16, [](int fd) { return fsctl_800a002c(fd, 1, 2, 3); },
       {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}}},
      {"800a0030", 0x800A0030u, 72,
       [](int fd) {
         // out is left uninitialised because it only receives the 72-byte answer. The request
         // carries just the two 32-bit inputs.
         uint8_t out[FSCTL_800A0030_SIZE];
         return fsctl_800a0030(fd, 0xA1, 0xA2, out);
       },
       {{0, 4, 0xA1}, {4, 4, 0xA2}}},
      {"800a003c", 0x800A003Cu, 36,
       [](int fd) {
         // The five pointers are outputs. The record holds the constant 0x40 at offset 4, taken
         // from no argument, and the 77 at offset 8.
         uint32_t o[5];
         return fsctl_800a003c(fd, 77, &o[0], &o[1], &o[2], &o[3], &o[4]);
       },
       {{4, 4, 0x40}, {8, 4, 77}}},
      {"800a0040", 0x800A0040u, 8, [](int fd) { return fsctl_800a0040(fd, 5, 6); },
       {{0, 4, 5}, {4, 4, 6}}},
      {"800a004c", 0x800A004Cu, 280,
       [](int fd) { return fsctl_800a004c(fd, -2, "xy", 3, 4, 5, 6, 7); },
       {{0, 1, 'x'}, {1, 1, 'y'}, {256, 4, 0xFFFFFFFEu}, {260, 4, 7}, {264, 4, 3}, {268, 4, 4},
        {272, 4, 5}, {276, 4, 6}}},
      {"800a0050", 0x800A0050u, 264,
       [](int fd) {
         // -1 goes in as 0xFFFFFFFF at offset 0, and the text starts at offset 8.
         uint8_t out[FSCTL_800A0050_ANSWER];
         return fsctl_800a0050(fd, -1, "q", out);
       },
       {{0, 4, 0xFFFFFFFFu}, {8, 1, 'q'}}},
      {"800a0058", 0x800A0058u, 8,
       [](int fd) {
         // Like 0x800A0028, this sends zeros. The 0x55 never leaves the caller.
         uint32_t v = 0x55;
         return fsctl_800a0058(fd, &v);
       },
       {}},
      {"800a005c", 0x800A005Cu, 24, [](int fd) { return fsctl_800a005c(fd, 1, 2, 3, 4); },
       {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}}},
      {"800a006c", 0x800A006Cu, 16,
       [](int fd) {
         // The pointed-to value goes first and the plain argument second. The last argument fills
         // eight bytes at offset 8.
         uint32_t v = 0xBEEF;
         return fsctl_800a006c(fd, 11, &v, 0xFFFFFFFFu);
       },
       {{0, 4, 0xBEEF}, {4, 4, 11}, {8, 8, 0xFFFFFFFFu}}},
      {"800a00a0", 0x800A00A0u, 16,
       [](int fd) {
         uint32_t v = 1;
         return fsctl_800a00a0(fd, 2, &v, 3);
       },
       {{0, 4, 1}, {4, 4, 2}, {8, 8, 3}}},
      {"800a0070", 0x800A0070u, 8, [](int fd) { return fsctl_800a0070(fd, 8, 9); },
       {{0, 4, 8}, {4, 4, 9}}},
      {"800a00a4", 0x800A00A4u, 8, [](int fd) { return fsctl_800a00a4(fd, 8, 9); },
       {{0, 4, 8}, {4, 4, 9}}},
      {"800a00c0", 0x800A00C0u, 8, [](int fd) { return fsctl_800a00c0(fd, 8, 9); },
       {{0, 4, 8}, {4, 4, 9}}},
      {"800a007c", 0x800A007Cu, 24,
       [](int fd) { return fsctl_800a007c(fd, 0x11, 0x22, 0x33, 0x44, 0x55); },
       {{0, 8, 0x0000004400000033ull}, {8, 8, 0x0000002200000011ull}, {16, 4, 0x55}}},
      {"800a0080 set", 0x800A0080u, 8, [](int fd) { return fsctl_800a0080(fd, 42); }, {{0, 4, 1}}},
      {"800a0080 clear", 0x800A0080u, 8, [](int fd) { return fsctl_800a0080(fd, 0); }, {}},
      {"800a0094", 0x800A0094u, 1052,
       [](int fd) {
         // The name field runs from offset 10 to 25, ahead of the data at 26. That is why
         // RefusedWithoutRequest refuses a 16-character name and accepts a 15-character one.
         const uint8_t data[3] = {0xD1, 0xD2, 0xD3};
         return fsctl_800a0094(fd, 1, 2, 3, "nm", data);
       },
       {{0, 4, 1}, {4, 4, 2}, {8, 2, 3}, {10, 1, 'n'}, {11, 1, 'm'}, {26, 1, 0xD1},
        {27, 1, 0xD2}, {28, 1, 0xD3}}},
      {"800a009c", 0x800A009Cu, 36,
       [](int fd) {
         // Null outputs do not stop the request, which is still the full 36-byte record.
         return fsctl_800a009c(fd, 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
       },
       {{4, 4, 0x40}, {8, 4, 6}}},
      {"800b000c", 0x800B000Cu, 16,
       [](int fd) {
         uint32_t v = 0x99;
         return fsctl_800b000c(fd, &v, 0x88, 7);
       },
       {{0, 4, 0x99}, {4, 4, 0x88}, {8, 4, 7}}},
      {"800b0024", 0x800B0024u, 24,
       [](int fd) {
         // The last argument is widened to 64 bits without sign extension, so 0x80000000 keeps the
         // upper four bytes zero.
         uint32_t v = 0x31;
         return fsctl_800b0024(fd, 1, 2, &v, 0x80000000u);
       },
       {{0, 4, 1}, {4, 4, 2}, {8, 4, 0x31}, {16, 8, 0x80000000u}}},
      {"800b0054", 0x800B0054u, 24, [](int fd) { return fsctl_800b0054(fd, 1, 2, 3); },
       {{0, 4, 1}, {8, 8, 2}, {16, 8, 3}}},
      {"800c0044", 0x800C0044u, 288,
       [](int fd) {
         // Everything passed by pointer here is output. Only the mode and the two trailing values
         // go in, the values as 64-bit fields.
         uint64_t u[2];
         uint32_t v[4];
         char text[FSCTL_TEXT_SIZE];
         return fsctl_800c0044(fd, 4, &u[0], &u[1], &v[0], &v[1], &v[2], &v[3], text, 9, 10);
       },
       {{0, 4, 4}, {8, 8, 9}, {16, 8, 10}}},
      {"800d00c4", 0x800D00C4u, 88,
       [](int fd) { return fsctl_800d00c4(fd, 1, 2, 3, 4, 5, 6, 7, "nm", 9, 10, 11, 12); },
       {{0, 4, 1}, {4, 4, 11}, {8, 4, 2}, {12, 4, 3}, {16, 4, 4}, {20, 4, 5}, {24, 1, 'n'},
        {25, 1, 'm'}, {56, 4, 9}, {60, 4, 9}, {64, 4, 6}, {68, 4, 7}, {72, 8, 10}, {80, 8, 12}}},
      {"800d00c8", 0x800D00C8u, 88,
       [](int fd) {
         // a7 is both input and output: its 0x77 goes in at 60, and AnswersDecoded reads it back
         // from the same offset.
         uint32_t a6 = 0, a7 = 0x77;
         return fsctl_800d00c8(fd, 1, 2, 3, 4, "z", &a6, &a7, 8);
       },
       {{8, 4, 1}, {12, 4, 2}, {16, 4, 3}, {20, 4, 4}, {24, 1, 'z'}, {60, 4, 0x77}, {72, 8, 8}}},
      {"800d00cc", 0x800D00CCu, 88, [](int fd) { return fsctl_800d00cc(fd, 1, 2, 3, "k"); },
       {{4, 4, 3}, {8, 4, 1}, {12, 4, 2}, {24, 1, 'k'}}},
      {"800d00d0", 0x800D00D0u, 24, [](int fd) { return fsctl_800d00d0(fd, 4, 2, 3, 5); },
       {{0, 4, 4}, {8, 4, 2}, {12, 4, 3}, {16, 8, 5}}},
      {"800d00d4", 0x800D00D4u, 40,
       [](int fd) { return fsctl_800d00d4(fd, 1, 2, 3, 4, 5, 6, 7, 8, 9, nullptr); },
       {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}, {16, 4, 5}, {20, 4, 6}, {24, 4, 7},
        {28, 4, 8}, {32, 4, 9}}},
      {"800d00e4", 0x800D00E4u, 24, [](int fd) { return fsctl_800d00e4(fd, 1, 2, 3, 4, 5); },
       {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}, {16, 4, 5}}},
      {"800d0100", 0x800D0100u, 24,
       [](int fd) {
         // The inputs pack as in 0x800A007C: 0x33 in the low word and 0x44 in the high word of the
         // first eight bytes, then 0x11 and 0x22 in the next eight.
         uint64_t a6, a7;
         uint32_t a8;
         return fsctl_800d0100(fd, 0x11, 0x22, 0x33, 0x44, 0x55, &a6, &a7, &a8);
       },
       {{0, 8, 0x0000004400000033ull}, {8, 8, 0x0000002200000011ull}, {16, 4, 0x55}}},
      {"800d0104", 0x800D0104u, 0, [](int fd) { return fsctl_800d0104(fd); }, {}},
      {"800d0108", 0x800D0108u, 48,
       [](int fd) { return fsctl_800d0108(fd, "vol", nullptr, nullptr); },
       {{0, 1, 'v'}, {1, 1, 'o'}, {2, 1, 'l'}}},
      {"800d010c", 0x800D010Cu, 16, [](int fd) { return fsctl_800d010c(fd, 1, 2, 3, 4); },
       {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}}},
  };
  // Some codes appear in several cases, for example 0x800A0008, 0x800A0010 and 0x800A0080, yet
  // each is served only once.
  std::map<DWORD, bool> served;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!served[c.code]) fs_.serve(c.code);
    served[c.code] = true;
    int before = fs_.requests;
    ASSERT_EQ(c.call(fd_), 0);
    ASSERT_EQ(fs_.requests, before + 1);
    EXPECT_EQ(fs_.last_code, c.code);
    // This is a fatal check because the byte loop below indexes last_in up to c.size. A shorter
    // request would make it read past the end of the copy.
    ASSERT_EQ(fs_.last_size, c.size);
    Bytes expect(c.size, 0);
    for (const Field& f : c.fields)
      for (int i = 0; i < f.width; ++i) expect[f.off + i] = static_cast<uint8_t>(f.value >> (8 * i));
    for (size_t i = 0; i < c.size; ++i) EXPECT_EQ(fs_.last_in[i], expect[i]) << "byte " << i;
  }
}

TEST_F(FsctlTest, AnswersDecoded) {
  // Each served code answers a recognisable pattern: byte i = i + 1, with a
  // few fields overwritten below.
  auto pattern = [](uint8_t* b, DWORD size) {
    for (DWORD i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i + 1);
  };
  // The same bytes the answer writes, used to compute the expected outputs. For example, le32(pat,
  // 8) reads bytes 9, 10, 11 and 12, giving 0x0C0B0A09.
  const Bytes pat = [] {
    Bytes b(300);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
    return b;
  }();
  for (DWORD code : {0x800A0000u, 0x800A0004u, 0x800A0028u, 0x800A0030u, 0x800A003Cu,
                     0x800A0050u, 0x800A0058u, 0x800A006Cu, 0x800A009Cu, 0x800B000Cu,
                     0x800B0024u, 0x800D00C8u, 0x800D00D4u, 0x800D0100u, 0x800D0108u})
    fs_.serve(code, pattern);

  uint64_t a = 1, b = 2, c = 3, d = 4;
  ASSERT_EQ(fsctl_800a0000(fd_, &a, &b, 0, 0, 0), 0);
  EXPECT_EQ(a, le64(pat, 0));
  EXPECT_EQ(b, le64(pat, 8));
  // Only c and d, taken from offsets 16 and 24, are checked here.
  ASSERT_EQ(fsctl_800a0004(fd_, &a, &b, &c, &d), 0);
  EXPECT_EQ(c, le64(pat, 16));
  EXPECT_EQ(d, le64(pat, 24));
  ASSERT_EQ(fsctl_800a0028(fd_, &a), 0);
  EXPECT_EQ(a, le64(pat, 0));

  uint8_t rec72[FSCTL_800A0030_SIZE];
  ASSERT_EQ(fsctl_800a0030(fd_, 0, 0, rec72), 0);
  EXPECT_EQ(Bytes(rec72, rec72 + 72), Bytes(pat.begin(), pat.begin() + 72));

  uint32_t o[9] = {};
  // The outputs come from offsets 8, 20 and 4 for o[0], o[3] and o[4], so the decoding does not
  // follow argument order.
  ASSERT_EQ(fsctl_800a003c(fd_, 0, &o[0], &o[1], &o[2], &o[3], &o[4]), 0);
  EXPECT_EQ(o[0], le32(pat, 8));
  EXPECT_EQ(o[3], le32(pat, 20));
  EXPECT_EQ(o[4], le32(pat, 4));

  uint8_t ans32[FSCTL_800A0050_ANSWER];
  ASSERT_EQ(fsctl_800a0050(fd_, 1, "x", ans32), 0);
  EXPECT_EQ(Bytes(ans32, ans32 + 32), Bytes(pat.begin(), pat.begin() + 32));

  ASSERT_EQ(fsctl_800a0058(fd_, &o[0]), 0);
  EXPECT_EQ(o[0], le32(pat, 0));
  ASSERT_EQ(fsctl_800a006c(fd_, 0, &o[0], 0), 0);
  EXPECT_EQ(o[0], le32(pat, 0));

  // Only the outputs given are written.
  memset(o, 0, sizeof o);
  ASSERT_EQ(fsctl_800a009c(fd_, 0, &o[0], nullptr, nullptr, nullptr, nullptr, nullptr, &o[6],
                           &o[7]),
            0);
  EXPECT_EQ(o[0], le32(pat, 8));
  EXPECT_EQ(o[6], le32(pat, 32));
  EXPECT_EQ(o[7], le32(pat, 4));

  // Whatever flags are sent, the answer value is taken from offset 0.
  for (uint32_t flags : {0u, 0x8u, 0x80u}) {
    uint32_t v = flags;
    ASSERT_EQ(fsctl_800b000c(fd_, &v, flags, 0), 0);
    EXPECT_EQ(v, le32(pat, 0));
  }
  ASSERT_EQ(fsctl_800b0024(fd_, 0, 0, &o[0], 0), 0);
  EXPECT_EQ(o[0], le32(pat, 0));

  uint32_t a6 = 0, a7 = 0;
  ASSERT_EQ(fsctl_800d00c8(fd_, 0, 0, 0, 0, "", &a6, &a7, 0), 0);
  EXPECT_EQ(a6, le32(pat, 56));
  EXPECT_EQ(a7, le32(pat, 60));

  ASSERT_EQ(fsctl_800d00d4(fd_, 0, 0, 0, 0, 0, 0, 0, 0, 0, &a), 0);
  EXPECT_EQ(a, le64(pat, 0));

  uint32_t w = 0;
  // The order is crossed: the first output comes from offset 8 and the second from offset 0,
  // matching the crossed packing of the inputs.
  ASSERT_EQ(fsctl_800d0100(fd_, 0, 0, 0, 0, 0, &a, &b, &w), 0);
  EXPECT_EQ(a, le64(pat, 8));
  EXPECT_EQ(b, le64(pat, 0));
  EXPECT_EQ(w, le32(pat, 16));

  // The id comes from offset 32 and the count from offset 40. The refusal in
  // ShortAnswersAreRefused depends on this layout.
  ASSERT_EQ(fsctl_800d0108(fd_, "v", &a, &w), 0);
  EXPECT_EQ(a, le64(pat, 32));
  EXPECT_EQ(w, le32(pat, 40));
}

TEST_F(FsctlTest, TextAnswersStayInTheirBuffers) {
  // The driver fills the whole record with text and no terminator: the
  // caller's buffer gets at most FSCTL_TEXT_SIZE - 1 bytes and a zero.
  auto fill = [](uint8_t* b, DWORD size) { memset(b, 'T', size); };
  fs_.serve(0x800A0008u, fill);
  // The 9 copied bytes include the terminator, so the text read from offset 32 ends after
  // "volume-0". The 0xA7 at offset 28 arrives in the fourth 32-bit output.
  fs_.serve(0x800C0044u, [](uint8_t* b, DWORD size) {
    memset(b, 0, size);
    set64(b, 0, 0x0102030405060708ull);
    set32(b, 28, 0xA7);
    memcpy(b + 32, "volume-0", 9);
  });

  // Guard bytes of 'G' lie beyond FSCTL_TEXT_SIZE, so any write past the caller's buffer is
  // visible.
  std::vector<char> text(FSCTL_TEXT_SIZE + 16, 'G');
  uint32_t v = 0;
  ASSERT_EQ(fsctl_800a0008(fd_, 1, &v, text.data()), 0);
  EXPECT_EQ(strlen(text.data()), FSCTL_TEXT_SIZE - 1);
  EXPECT_EQ(text[FSCTL_TEXT_SIZE], 'G');  // nothing past the buffer

  // Without mode bit 0 the answer is the u32 at 0 and the text is input.
  strcpy(text.data(), "in");
  ASSERT_EQ(fsctl_800a0008(fd_, 0, &v, text.data()), 0);
  // Four 'T' bytes read as a little-endian 32-bit value.
  EXPECT_EQ(v, 0x54545454u);
  EXPECT_STREQ(text.data(), "in");

  uint64_t u1 = 0, u2 = 0;
  uint32_t r[4] = {};
  char out[FSCTL_TEXT_SIZE];
  ASSERT_EQ(fsctl_800c0044(fd_, 0, &u1, &u2, &r[0], &r[1], &r[2], &r[3], out, 0, 0), 0);
  EXPECT_EQ(u1, 0x0102030405060708ull);
  EXPECT_EQ(r[3], 0xA7u);
  EXPECT_STREQ(out, "volume-0");
}

TEST_F(FsctlTest, ShortAnswersAreRefused) {
  // A driver that says it answered fewer bytes than the fields a wrapper
  // reads: what lies there is what went in (or the record's zeros), not an
  // answer. Each wrapper is tried with the answer one byte short of what it
  // reads (an I/O error, its outputs untouched) and with exactly that much.
  struct Case {
    const char* name;
    DWORD code;
    DWORD need;
    // Each lambda starts the output at 0x1234 and copies it back whatever the result, so an
    // unchanged value proves the wrapper did not write it.
    std::function<int(uint64_t* out)> call;  // *out: one output, to see it untouched
  };
  const std::vector<Case> cases = {
      {"cookie", FSCTL_GET_COOKIE, 16,
       [&](uint64_t* out) {
         // The record carries the caller's value at the cookie offset. The wrapper needs 16 bytes
         // of answer before the cookie counts.
         uint8_t rec[FSCTL_COOKIE_RECORD_SIZE] = {};
         set64(rec, FSCTL_COOKIE_OFF, *out);
         int rc = fsctl_get_cookie(fd_, rec);
         if (rc == 0) *out = fsctl_cookie_of(rec);
         return rc;
       }},
      {"0000", 0x800A0000u, 16,
       [&](uint64_t* out) {
         uint64_t a2 = 0;
         return fsctl_800a0000(fd_, &a2, out, 0, 0, 0);
       }},
      {"0004", 0x800A0004u, 32,
       [&](uint64_t* out) {
         uint64_t a = 0, b = 0, c = 0;
         return fsctl_800a0004(fd_, &a, &b, &c, out);
       }},
      {"0028", 0x800A0028u, 8, [&](uint64_t* out) { return fsctl_800a0028(fd_, out); }},
      {"0058", 0x800A0058u, 4,
       [&](uint64_t* out) {
         // The value is narrowed to 32 bits for the wrapper and widened again on the way back.
         uint32_t v = static_cast<uint32_t>(*out);
         int rc = fsctl_800a0058(fd_, &v);
         *out = v;
         return rc;
       }},
      {"003c", 0x800A003Cu, 24,
       [&](uint64_t* out) {
         // o[3] is decoded from offset 20, so 24 answered bytes are needed.
         uint32_t o[5] = {0, 0, 0, static_cast<uint32_t>(*out), 0};
         int rc = fsctl_800a003c(fd_, 0, &o[0], &o[1], &o[2], &o[3], &o[4]);
         *out = o[3];
         return rc;
       }},
      {"009c, outputs to 0x20", 0x800A009Cu, 36,
       [&](uint64_t* out) {
         uint32_t v = static_cast<uint32_t>(*out);
         int rc = fsctl_800a009c(fd_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &v,
                                 nullptr);
         *out = v;
         return rc;
       }},
      {"00c8", 0x800D00C8u, 64,
       [&](uint64_t* out) {
         // This wrapper also reads a7 at offset 60, so it needs 64 bytes even though only a6 is
         // watched.
         uint32_t a6 = static_cast<uint32_t>(*out), a7 = 0;
         int rc = fsctl_800d00c8(fd_, 0, 0, 0, 0, "", &a6, &a7, 0);
         *out = a6;
         return rc;
       }},
      {"0100", 0x800D0100u, 20,
       [&](uint64_t* out) {
         // The watched output is decoded from offset 0, but a8 lies at offsets 16 to 19, which
         // sets the need at 20.
         uint64_t a6 = 0;
         uint32_t a8 = 0;
         return fsctl_800d0100(fd_, 0, 0, 0, 0, 0, &a6, out, &a8);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0x5C fill makes a successful decode differ from the 0x1234 sentinel.
    fs_.serve(c.code, [](uint8_t* b, DWORD size) { memset(b, 0x5C, size); });
    // One byte short of need, for example 15 for the cookie.
    fs_.answer_bytes = c.need - 1;
    uint64_t out = 0x1234;
    errno = 0;
    EXPECT_EQ(c.call(&out), W_EIO);
    EXPECT_EQ(errno, W_EIO);
    EXPECT_EQ(out, 0x1234u);
    fs_.answer_bytes = c.need;
    EXPECT_EQ(c.call(&out), 0);
    EXPECT_NE(out, 0x1234u);
    // Restores full answers for the next case and for later tests that share the fixture.
    fs_.answer_bytes = ~DWORD{0};
  }

  // 0x800D0108 gives zeros, as for its other failures.
  fs_.serve(0x800D0108u, [](uint8_t* b, DWORD size) { memset(b, 0x5C, size); });
  // 43 bytes stop one short of the count field at offsets 40 to 43. Both outputs are zeroed
  // instead of being left as they were.
  fs_.answer_bytes = 43;
  uint64_t id = 7;
  uint32_t n = 7;
  EXPECT_EQ(fsctl_800d0108(fd_, "v", &id, &n), W_EIO);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(n, 0u);
  fs_.answer_bytes = 40;  // enough for the one output asked for
  EXPECT_EQ(fsctl_800d0108(fd_, "v", &id, nullptr), 0);
  // The id is decoded from the 0x5C bytes at offsets 32 to 39.
  EXPECT_EQ(id, 0x5C5C5C5C5C5C5C5Cull);

  // A text answer ends with the driver's answer: the bytes after it are not
  // taken as text.
  fs_.serve(0x800A0008u, [](uint8_t* b, DWORD) { memcpy(b, "abcdefgh", 8); });
  // The text stops at the eight answered bytes. The 'z' bytes of v, which sit right behind them in
  // the record, do not join it.
  fs_.answer_bytes = 8;
  std::vector<char> text(FSCTL_TEXT_SIZE, 'G');
  uint32_t v = 0x7A7A7A7A;  // goes in at offset 8, right behind the answer
  ASSERT_EQ(fsctl_800a0008(fd_, 1, &v, text.data()), 0);
  EXPECT_STREQ(text.data(), "abcdefgh");
  fs_.answer_bytes = 3;
  ASSERT_EQ(fsctl_800a0008(fd_, 1, &v, text.data()), 0);
  EXPECT_STREQ(text.data(), "abc");
  // No bytes answered is refused, and the caller's text keeps the "abc" from the call before.
  fs_.answer_bytes = 0;
  EXPECT_EQ(fsctl_800a0008(fd_, 1, &v, text.data()), W_EIO);
  EXPECT_STREQ(text.data(), "abc");
  fs_.answer_bytes = ~DWORD{0};
}

TEST_F(FsctlTest, FailedRequestsCopyNothing) {
  for (DWORD code : {0x800A0000u, 0x800A0030u, 0x800A009Cu, 0x800D0108u, 0x800B000Cu})
    fs_.serve(code);
  fs_.fail = ERROR_NOT_READY;  // not in the table: 22

  // On failure the fake writes 0xEE over the record, so values found unchanged mean nothing was
  // copied out.
  uint64_t a1 = 5, a2 = 6;
  EXPECT_EQ(fsctl_800a0000(fd_, &a1, &a2, 0, 0, 0), W_EINVAL);
  EXPECT_EQ(a1, 5u);
  EXPECT_EQ(a2, 6u);
  uint8_t rec72[FSCTL_800A0030_SIZE] = {};
  EXPECT_EQ(fsctl_800a0030(fd_, 0, 0, rec72), W_EINVAL);
  EXPECT_EQ(rec72[0], 0);
  // The same variable is passed as the first output and the last.
  uint32_t o = 9;
  EXPECT_EQ(fsctl_800a009c(fd_, 0, &o, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &o),
            W_EINVAL);
  EXPECT_EQ(o, 9u);
  EXPECT_EQ(fsctl_800b000c(fd_, &o, 0x80, 0), W_EINVAL);
  EXPECT_EQ(o, 9u);

  // 0x800D0108 writes zeros to its outputs instead.
  fs_.fail = ERROR_ACCESS_DENIED;
  uint64_t id = 7;
  uint32_t n = 7;
  EXPECT_EQ(fsctl_800d0108(fd_, "v", &id, &n), W_EACCES);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(n, 0u);
}

TEST_F(FsctlTest, RefusedWithoutRequest) {
  for (DWORD code : {0x800A0094u, 0x800D0108u, 0x800D00D0u, 0x800A004Cu, 0x800A0050u,
                     0x800A0008u, 0x800D00C4u, 0x800D00CCu, 0x800A0000u})
    fs_.serve(code);
  // A 16-character name fills the name field without leaving room for a terminator. The
  // 15-character form is the largest that goes through, at the end of the test.
  const std::string name16(16, 'n'), name15(15, 'n');
  const std::string long256(256, 'x'), long32(32, 'x');
  std::vector<uint8_t> data(FSCTL_DATA_MAX + 1, 0xDA);

  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  };
  uint32_t v = 0;
  // Starts non-zero, so the 0x800D0108 refusal can be seen zeroing it.
  uint64_t id = 7;
  // One byte larger than FSCTL_TEXT_SIZE, so the 256-character text and its terminator are copied
  // in whole.
  std::vector<char> text(FSCTL_TEXT_SIZE + 1);
  memcpy(text.data(), long256.c_str(), long256.size() + 1);
  const std::vector<Case> cases = {
      {"0094 name of 16", [&] { return fsctl_800a0094(fd_, 0, 0, 0, name16.c_str(), nullptr); },
       W_E2BIG},
      {"0094 data 1025",
       [&] { return fsctl_800a0094(fd_, 0, 0, 1025, "n", data.data()); }, W_E2BIG},
      {"0094 no data", [&] { return fsctl_800a0094(fd_, 0, 0, 4, "n", nullptr); }, W_EFAULT},
      {"0108 no name", [&] { return fsctl_800d0108(fd_, nullptr, &id, nullptr); }, W_EINVAL},
      {"0108 name of 32", [&] { return fsctl_800d0108(fd_, long32.c_str(), &id, nullptr); },
       W_EINVAL},
      {"00d0 kind 0", [&] { return fsctl_800d00d0(fd_, 0, 0, 0, 0); }, -1},
      {"00d0 kind 5", [&] { return fsctl_800d00d0(fd_, 5, 0, 0, 0); }, -1},
      {"004c text of 256", [&] { return fsctl_800a004c(fd_, 0, long256.c_str(), 0, 0, 0, 0, 0); },
       W_EINVAL},
      {"0050 text of 256",
       [&] {
         uint8_t out[FSCTL_800A0050_ANSWER];
         return fsctl_800a0050(fd_, 0, long256.c_str(), out);
       },
       W_EINVAL},
      {"0008 text of 256", [&] { return fsctl_800a0008(fd_, 0, &v, text.data()); }, W_EINVAL},
      {"00c4 name of 32",
       [&] { return fsctl_800d00c4(fd_, 0, 0, 0, 0, 0, 0, 0, long32.c_str(), 0, 0, 0, 0); },
       W_EINVAL},
      {"00cc no name", [&] { return fsctl_800d00cc(fd_, 0, 0, 0, nullptr); }, W_EFAULT},
      {"0000 no output", [&] { return fsctl_800a0000(fd_, nullptr, nullptr, 0, 0, 0); },
       W_EFAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), c.result);
    // The two 0x800D00D0 cases return -1 but still leave W_EINVAL in errno, like the cases that
    // return the value itself.
    EXPECT_EQ(errno, c.result == -1 ? W_EINVAL : c.result);
  }
  EXPECT_EQ(fs_.requests, 0);
  EXPECT_EQ(id, 0u);  // 0x800D0108 zeroes its outputs on refusal too

  // The limits themselves still go through.
  EXPECT_EQ(fsctl_800a0094(fd_, 0, 0, FSCTL_DATA_MAX, name15.c_str(), data.data()), 0);
  // The 16-bit count at offset 8 carries the largest data length that is accepted.
  EXPECT_EQ(fs_.last_in[8] | (fs_.last_in[9] << 8), 1024);
  // The last data byte sits at offset 26 + 1023, so all the data reached the record.
  EXPECT_EQ(fs_.last_in[26 + 1023], 0xDA);
  // A 31-character name with both outputs null is accepted.
  EXPECT_EQ(fsctl_800d0108(fd_, long32.substr(1).c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(fs_.requests, 2);
}

// Each wrapper sends the caller's own record at its fixed size; 0x800D0088 takes its size as an
// argument. The answer is written back into that record.
TEST_F(FsctlTest, CallersRecordsInPlace) {
  struct Case {
    const char* name;
    DWORD code;
    DWORD size;
    std::function<int(uint8_t*)> call;
  };
  const std::vector<Case> cases = {
      {"0060", 0x800A0060u, 20, [&](uint8_t* r) { return fsctl_800a0060(fd_, r); }},
      {"0074", 0x800A0074u, 96, [&](uint8_t* r) { return fsctl_800a0074(fd_, r); }},
      {"0078", 0x800A0078u, 64, [&](uint8_t* r) { return fsctl_800a0078(fd_, r); }},
      {"0090", 0x800A0090u, 272, [&](uint8_t* r) { return fsctl_800a0090(fd_, r); }},
      {"b0048", 0x800B0048u, 200, [&](uint8_t* r) { return fsctl_800b0048(fd_, r); }},
      {"0088", 0x800D0088u, 150, [&](uint8_t* r) { return fsctl_800d0088(fd_, r, 150); }},
      {"00d8", 0x800D00D8u, 104, [&](uint8_t* r) { return fsctl_800d00d8(fd_, r); }},
      {"00dc", 0x800D00DCu, 24, [&](uint8_t* r) { return fsctl_800d00dc(fd_, r); }},
      {"00e0", 0x800D00E0u, 24, [&](uint8_t* r) { return fsctl_800d00e0(fd_, r); }},
  };
  auto invert = [](uint8_t* b, DWORD size) {
    for (DWORD i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(~b[i]);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.serve(c.code, invert);
    // Eight bytes longer than the record, to catch any write past its end.
    std::vector<uint8_t> rec(c.size + 8);
    // Each byte holds its own index, cut to eight bits: in the 272-byte case, byte 271 holds 15.
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(c.call(rec.data()), 0);
    EXPECT_EQ(fs_.last_size, c.size);
    // The last byte sent is the caller's, which shows the record went in as it was.
    EXPECT_EQ(fs_.last_in[c.size - 1], static_cast<uint8_t>(c.size - 1));
    EXPECT_EQ(rec[0], 0xFF);
    EXPECT_EQ(rec[c.size - 1], static_cast<uint8_t>(~(c.size - 1)));
    // Byte c.size, just past the record, keeps its index value.
    EXPECT_EQ(rec[c.size], static_cast<uint8_t>(c.size));  // nothing past the record
  }

  // The second 0x800D00DC form clears bytes 8..15 first.
  uint8_t rec[FSCTL_800D00DC_SIZE];
  memset(rec, 0x5A, sizeof rec);
  ASSERT_EQ(fsctl_800d00dc_cleared(fd_, rec), 0);
  // Only bytes 8 to 15 of the 24-byte record differ from what the caller wrote.
  EXPECT_EQ(fs_.last_in, Bytes({0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0, 0, 0, 0, 0, 0,
                                0, 0, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}));
}

TEST_F(FsctlTest, HandleRecordsSizedByTheirOwnField) {
  fs_.serve(0x800A0064u);
  fs_.serve(0x800A0068u);
  // The answer marks the record's last byte, so rec[23] changes and rec[24] does not.
  fs_.serve(0x800D0110u, [](uint8_t* b, DWORD size) { b[size - 1] = 0x42; });
  winsim::CtlHandle h = fsctl_open((root_ + "/file").c_str());
  ASSERT_NE(h, nullptr);

  uint8_t rec[64] = {};
  // These wrappers take the record length from the 32-bit field at offset 4, here 40.
  set32(rec, 4, 40);
  EXPECT_EQ(fsctl_800a0064(h, rec), 0);
  EXPECT_EQ(fs_.last_size, 40u);
  // A null record is sent as a zero-length request and still succeeds.
  EXPECT_EQ(fsctl_800a0064(h, nullptr), 0);
  EXPECT_EQ(fs_.last_size, 0u);
  EXPECT_EQ(fsctl_800a0068(h), 0);
  EXPECT_EQ(fs_.last_code, 0x800A0068u);

  set32(rec, 4, 24);
  EXPECT_EQ(fsctl_800d0110(h, rec), 0);
  EXPECT_EQ(fs_.last_size, 24u);
  EXPECT_EQ(rec[23], 0x42);
  EXPECT_EQ(rec[24], 0);
  // Unlike 0x800A0064, this wrapper refuses a null record, returning W_EFAULT.
  EXPECT_EQ(fsctl_800d0110(h, nullptr), W_EFAULT);
  EXPECT_EQ(fsctl_close(h), 0);

  // A file outside the file system: the driver declines.
  winsim::CtlHandle other = fsctl_open((xrfs_test::base_dir() + "/elsewhere").c_str());
  ASSERT_NE(other, nullptr);
  // The handle opens, but the request is declined, which the wrapper reports as W_EINVAL.
  EXPECT_EQ(fsctl_800a0068(other), W_EINVAL);
  EXPECT_EQ(fsctl_close(other), 0);
}

}  // namespace
