// Control requests and the stat/set-attribute records: through a fake
// file-system object registered with the control dispatch, and through the
// runtime fall-back when nothing answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/sysutil/sysutil.h"
#include "sysutil_fixture.h"
#include "winsim/errors.h"
#include "winsim/fsctl.h"
#include "winsim/status.h"

namespace {

using sysutil_test::test_dir;
using sysutil_test::write_file;

// A fake file-system volume: answers the stat and set-attribute controls for
// objects below its folder and declines everything else, as the driver does
// for objects on other file systems.
class FakeVolume {
 public:
  // Registers one handler per control code. Both handlers capture this, so they are valid only
  // while the object lives, and the destructor removes them by the tokens kept here.
  explicit FakeVolume(std::string root) : root_(std::move(root)) {
    tokens_.push_back(winsim::ctl_register(FSCTL_XRFS_STAT, [this](const winsim::CtlRequest& r) {
      return stat(r);
    }));
    tokens_.push_back(winsim::ctl_register(
        FSCTL_XRFS_SETATTR, [this](const winsim::CtlRequest& r) { return setattr(r); }));
  }
  ~FakeVolume() {
    for (int t : tokens_) winsim::ctl_unregister(t);
  }

  // Only record() fills these, and only for requests on the volume's objects, so a last_path
  // cleared beforehand that stays empty shows the volume was not asked.
  std::vector<uint8_t> last_in;  // what the last request carried in
  std::string last_path;
  // For the stat control, any other value is returned before the buffer is written; for
  // set-attribute it is returned as it is.
  DWORD answer = ERROR_SUCCESS;  // what a request on the volume answers

 private:
  bool mine(const winsim::CtlRequest& r) const {
    // This is a plain prefix test on the host path. The stat test below expects a caller's
    // backslashed path to arrive here with forward slashes.
    return r.host_path.compare(0, root_.size(), root_) == 0;
  }
  DWORD stat(const winsim::CtlRequest& r) {
    // Declining with ERROR_INVALID_FUNCTION before record() leaves last_in and last_path
    // unchanged, and fs_stat then fills the record from the runtime.
    if (!mine(r)) return ERROR_INVALID_FUNCTION;
    record(r);
    if (answer != ERROR_SUCCESS) return answer;
    // The caller's record travels as both input and output: one 80-byte buffer.
    EXPECT_EQ(r.out_size, 80u);
    EXPECT_EQ(r.in, r.out);
    auto* b = static_cast<uint8_t*>(r.out);
    // Byte i gets i+1 for bytes 0..71 only, so each field decodes to a known pattern. For example,
    // bytes 0..7 read 01..08 and give dev 0x0807060504030201, while bytes 72..79 keep whatever the
    // caller put there.
    for (DWORD i = 0; i < 72; ++i) b[i] = static_cast<uint8_t>(i + 1);
    *r.returned = 80;
    return ERROR_SUCCESS;
  }
  DWORD setattr(const winsim::CtlRequest& r) {
    if (!mine(r)) return ERROR_INVALID_FUNCTION;
    record(r);
    return answer;
  }
  void record(const winsim::CtlRequest& r) {
    auto* in = static_cast<const uint8_t*>(r.in);
    last_in.assign(in, in + r.in_size);
    last_path = r.host_path;
  }

  std::string root_;
  std::vector<int> tokens_;
};

// Reads four bytes little-endian. The top byte is widened to uint32_t before the 24-bit shift,
// because a byte of 0x80 or more, promoted to int and shifted that far, would overflow int.
uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t{b[off + 3]} << 24);
}

stat_record_t prefilled() {
  stat_record_t rec;
  // Every byte starts as 0xAB, so a field the call leaves alone reads as a run of 0xAB and one it
  // writes can be told apart.
  memset(&rec, 0xAB, sizeof rec);
  return rec;
}

TEST(FsStat, FallbackFillsFromRuntimeStat) {
  std::string dir = test_dir();
  write_file(dir + "/file", "0123456789");
  struct stat st;
  ASSERT_EQ(stat((dir + "/file").c_str(), &st), 0);

  stat_record_t rec = prefilled();
  // Backslashes in the path are accepted, and with no volume registered the record comes from the
  // runtime's stat.
  ASSERT_EQ(fs_stat((dir + "\\file").c_str(), &rec), 0);
  EXPECT_EQ(rec.size, 10u);
  // 0xF000 masks the file-type bits: 0x8000 is a regular file and, below, 0x4000 a directory.
  EXPECT_EQ(rec.mode & 0xF000u, 0x8000u);
  EXPECT_EQ(rec.ino, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(rec.nlink, 1u);
  EXPECT_EQ(rec.mtime, static_cast<int64_t>(st.st_mtime));
  // The fallback clears the padding rather than leaving the 0xAB fill.
  EXPECT_EQ(rec.pad36, 0u);
  // Only the device's low 4 bytes are filled; bytes 72..79 are left alone.
  EXPECT_EQ(rec.dev >> 32, 0xABABABABu);
  EXPECT_EQ(static_cast<uint32_t>(rec.dev), static_cast<uint32_t>(st.st_dev));
  for (uint8_t b : rec.spare) EXPECT_EQ(b, 0xAB);

  rec = prefilled();
  ASSERT_EQ(fs_stat(dir.c_str(), &rec), 0);
  EXPECT_EQ(rec.mode & 0xF000u, 0x4000u);
}

TEST(FsStat, MissingPathAndBadDescriptor) {
  std::string dir = test_dir();
  stat_record_t rec = prefilled();
  // errno is reset before each call, so each W_ value is known to come from that call's -1.
  errno = 0;
  EXPECT_EQ(fs_stat((dir + "/none").c_str(), &rec), -1);
  EXPECT_EQ(errno, W_ENOENT);
  errno = 0;
  EXPECT_EQ(fs_stat(nullptr, &rec), -1);
  EXPECT_EQ(errno, W_EFAULT);
  errno = 0;
  EXPECT_EQ(fs_fstat(-1, &rec), -1);
  EXPECT_EQ(errno, W_EBADF);
}

TEST(FsStat, FileSystemControlAnswersForItsObjects) {
  std::string dir = test_dir();
  std::filesystem::create_directories(dir + "/vol");
  write_file(dir + "/vol/f", "abc");
  write_file(dir + "/other", "abcdef");
  FakeVolume vol(dir + "/vol");

  stat_record_t rec = prefilled();
  // The fake answers here; the fallback would give a size of 3, not the decoded size checked
  // below.
  ASSERT_EQ(fs_stat((dir + "\\vol\\f").c_str(), &rec), 0);
  EXPECT_EQ(vol.last_path, dir + "/vol/f");
  // The caller's record went in as the input, 80 bytes.
  ASSERT_EQ(vol.last_in.size(), 80u);
  // Byte 0 still holds the prefill, so the input was the caller's own record and not a cleared
  // copy.
  EXPECT_EQ(vol.last_in[0], 0xAB);
  // Decoded little-endian at the record's offsets, all 80 bytes.
  EXPECT_EQ(rec.dev, 0x0807060504030201ull);
  EXPECT_EQ(rec.ino, 0x100F0E0D0C0B0A09ull);
  // Each byte is its offset plus one: mode sits at offset 16, rdev at 32, pad36 at 36, size at 40
  // and ctime at 64.
  EXPECT_EQ(rec.mode, 0x14131211u);
  EXPECT_EQ(rec.rdev, 0x24232221u);
  EXPECT_EQ(rec.pad36, 0x28272625u);
  EXPECT_EQ(rec.size, 0x302F2E2D2C2B2A29ull);
  EXPECT_EQ(static_cast<uint64_t>(rec.ctime), 0x4847464544434241ull);
  for (uint8_t b : rec.spare) EXPECT_EQ(b, 0xAB);

  // An object elsewhere is declined and comes from the runtime.
  vol.last_path.clear();
  rec = prefilled();
  // There is no vol prefix, so the fake declines and the file's real size of 6 comes back.
  ASSERT_EQ(fs_stat((dir + "/other").c_str(), &rec), 0);
  EXPECT_EQ(rec.size, 6u);
  EXPECT_TRUE(vol.last_path.empty());

  // A failing control falls back too.
  vol.answer = ERROR_ACCESS_DENIED;
  rec = prefilled();
  // The fake records the request but returns ERROR_ACCESS_DENIED before writing, so the real size
  // of 3 comes back.
  ASSERT_EQ(fs_stat((dir + "/vol/f").c_str(), &rec), 0);
  EXPECT_EQ(rec.size, 3u);
}

TEST(FsStat, FstatThroughTheDescriptor) {
  std::string dir = test_dir();
  std::filesystem::create_directories(dir + "/vol");
  write_file(dir + "/vol/f", "abcd");
  write_file(dir + "/plain", "ab");
  int on_vol = open((dir + "/vol/f").c_str(), O_RDONLY);
  int plain = open((dir + "/plain").c_str(), O_RDONLY);
  ASSERT_GE(on_vol, 0);
  ASSERT_GE(plain, 0);
  {
    // Registered only inside this block. Once the destructor unregisters it, the same descriptor
    // falls back to the runtime and reports the real size of 4.
    FakeVolume vol(dir + "/vol");
    stat_record_t rec = prefilled();
    ASSERT_EQ(fs_fstat(on_vol, &rec), 0);
    EXPECT_EQ(rec.mode, 0x14131211u);
    rec = prefilled();
    ASSERT_EQ(fs_fstat(plain, &rec), 0);
    EXPECT_EQ(rec.size, 2u);
  }
  stat_record_t rec = prefilled();
  ASSERT_EQ(fs_fstat(on_vol, &rec), 0);
  EXPECT_EQ(rec.size, 4u);
  // The descriptor is borrowed, not closed.
  EXPECT_EQ(fcntl(on_vol, F_GETFD) >= 0, true);
  close(on_vol);
  close(plain);
}

TEST(FsSetattr, RecordsAndResults) {
  std::string dir = test_dir();
  std::filesystem::create_directories(dir + "/vol");
  write_file(dir + "/vol/f", "");
  write_file(dir + "/plain", "");
  FakeVolume vol(dir + "/vol");

  // The pair form sends a 96-byte record: 6 at offset 40, the two values at 48 and 52, and every
  // other byte zero, 44..47 included.
  ASSERT_EQ(fs_setattr_pair((dir + "/vol/f").c_str(), 0x11111111, 0x22222222), 0);
  ASSERT_EQ(vol.last_in.size(), 96u);
  EXPECT_EQ(le32(vol.last_in, 40), 6u);
  EXPECT_EQ(le32(vol.last_in, 48), 0x11111111u);
  EXPECT_EQ(le32(vol.last_in, 52), 0x22222222u);
  for (size_t i = 0; i < 96; ++i)
    if (i < 40 || (i >= 44 && i < 48) || i >= 56) {
      EXPECT_EQ(vol.last_in[i], 0) << i;
    }

  // The single form sends 1 at offset 40 and its value at 44, with bytes 48 on zero, so nothing of
  // the pair call remains.
  ASSERT_EQ(fs_setattr_single((dir + "/vol/f").c_str(), 0x33), 0);
  EXPECT_EQ(le32(vol.last_in, 40), 1u);
  EXPECT_EQ(le32(vol.last_in, 44), 0x33u);
  for (size_t i = 0; i < 96; ++i)
    if (i < 40 || i >= 48) {
      EXPECT_EQ(vol.last_in[i], 0) << i;
    }

  // The control's failure through win32_to_errno; nothing answers elsewhere.
  vol.answer = ERROR_ACCESS_DENIED;
  errno = 0;
  EXPECT_EQ(fs_setattr_single((dir + "/vol/f").c_str(), 1), -1);
  EXPECT_EQ(errno, 1);
  errno = 0;
  EXPECT_EQ(fs_setattr_pair((dir + "/plain").c_str(), 1, 2), -1);
  EXPECT_EQ(errno, 22);
  // A path that does not open.
  EXPECT_EQ(fs_setattr_pair((dir + "/none").c_str(), 1, 2), 3);
  EXPECT_EQ(fs_setattr_single((dir + "/none").c_str(), 1), 3);
}

TEST(Ioctl, DispatchSizesAndErrors) {
  std::string dir = test_dir();
  write_file(dir + "/f", "");
  constexpr DWORD kCode = 0x80082d40u;  // 8-byte buffer by its code
  DWORD seen_size = 0;
  // Two handlers share one code. The later registration is asked first, and the earlier one
  // answers only when it declines.
  int older = winsim::ctl_register(kCode, [](const winsim::CtlRequest&) -> DWORD {
    return ERROR_FILE_EXISTS;
  });
  int newer = winsim::ctl_register(kCode, [&](const winsim::CtlRequest& r) -> DWORD {
    seen_size = r.in_size;
    if (r.in_size == 3) return ERROR_INVALID_FUNCTION;  // declined: the older one answers
    return ERROR_SUCCESS;
  });
  winsim::CtlHandle h = winsim::ctl_open_path((dir + "/f").c_str());
  ASSERT_NE(h, nullptr);
  uint8_t buf[16] = {};
  // fs_ioctl takes no size, so the 8 bytes come from the code itself; dev_ioctl below passes the
  // size it is given.
  EXPECT_EQ(fs_ioctl(h, kCode, buf), 0);
  EXPECT_EQ(seen_size, 8u);
  EXPECT_EQ(dev_ioctl(h, kCode, buf, 16), 0);
  EXPECT_EQ(seen_size, 16u);
  errno = 0;
  // With 3 bytes the newer handler declines and the older answers ERROR_FILE_EXISTS, which becomes
  // errno 17.
  EXPECT_EQ(dev_ioctl(h, kCode, buf, 3), -1);
  EXPECT_EQ(errno, 17);  // 80 -> 17
  // A code nobody handles answers "invalid function" (1) -> 22.
  errno = 0;
  EXPECT_EQ(dev_ioctl(h, 0x2d1400u, buf, 4), -1);
  EXPECT_EQ(errno, 22);
  // The Win32 code stays readable after the errno translation.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  winsim::ctl_close(h);

  // No handle behind the descriptor.
  errno = 0;
  EXPECT_EQ(fd_ioctl(-1, kCode, buf), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(winsim::ctl_open_path((dir + "/none").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The newer handler captures seen_size by reference, so both handlers are removed before the
  // test's locals go away.
  winsim::ctl_unregister(newer);
  winsim::ctl_unregister(older);
}

}  // namespace
