// The device layer over the disk stand-in: names, file types, overlapped
// transfers on virtual time, faults, block-number wrap, the I/O log, and
// writes that are on stable storage when they complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/durable_recorder.h"
#include "support/simdisk_farm.h"
#include "support/test_env.h"
#include "winsim/devmap.h"
#include "winsim/errors.h"
#include "winsim/scsi_responder.h"
#include "winsim/status.h"
#include "winsim/vclock.h"
#include "winsim/winio.h"

using winsim::DevOp;
using winsim::Fault;

namespace {

// With FILE_FLAG_NO_BUFFERING the layer demands sector-aligned offsets, lengths and buffers, as
// UnbufferedTransfersMustBeSectorAligned checks.
constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_SYSTEM;

// The name is put in the device namespace, "\\.\PhysicalDrive0"; the map is the only place it can
// resolve.
HANDLE open_dev(const char* name, DWORD flags = kFlags) {
  std::string path = std::string("\\\\.\\") + name;
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

struct Aligned {
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up to
  // whole 4096-byte pages (1024 becomes 4096); only the first n bytes are zeroed.
  explicit Aligned(size_t n)
      : p(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))), size(n) {
    std::memset(p, 0, n);
  }
  ~Aligned() { std::free(p); }
  uint8_t* p;
  size_t size;
};

class DevIo : public ::testing::Test {
 protected:
  DevIo() : farm(xrfs_test::base_dir()) {}
  // lun0 (the default name) has two paths on ports 2 and 3; "big" has 2^33 blocks with block
  // numbers wrapped at 31 bits; Harddisk9 is a name that is not a disk. The event is auto-reset
  // and starts unsignalled.
  void SetUp() override {
    auto& a = farm.add_lun({.blocks = 4096, .bs = 512});
    farm.add_path("PhysicalDrive0", a, {.port = 2});
    farm.add_path("PhysicalDrive1", a, {.port = 3});
    auto& big = farm.add_lun({.name = "big", .blocks = uint64_t{1} << 33, .bs = 512, .wrap_bits = 31});
    farm.add_path("PhysicalDrive2", big);
    farm.add_nondisk("Harddisk9");
    farm.install();
    ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override { CloseHandle(ev); }

  // The 64-bit byte offset is split over the two fields: 2^31 * 512 + 512 = 2^40 + 512 gives
  // OffsetHigh 256 and Offset 512.
  OVERLAPPED ov_at(uint64_t off) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(off);
    ov.OffsetHigh = static_cast<DWORD>(off >> 32);
    ov.hEvent = ev;
    return ov;
  }

  simdisk::Farm farm;
  HANDLE ev = nullptr;
};

TEST_F(DevIo, NamesResolveOnlyThroughTheMap) {
  HANDLE h = open_dev("PhysicalDrive0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
  EXPECT_TRUE(CloseHandle(h));
  // The handle is already gone, so a second close fails.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Names are matched without regard to case, as on the system.
  h = open_dev("physicaldrive1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  // A name missing from the map gets ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(open_dev("PhysicalDrive66"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  h = open_dev("Harddisk9");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A nondisk entry opens like a disk name but reports another file type.
  EXPECT_NE(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
  CloseHandle(h);

  // Clearing the map takes away the names the fixture installed, so opening them now fails.
  winsim::devmap_clear();
  EXPECT_EQ(open_dev("PhysicalDrive0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DevIo, ImmediateTransfersSignalTheEventAndShareTheLunAcrossPaths) {
  HANDLE p0 = open_dev("PhysicalDrive0"), p1 = open_dev("PhysicalDrive1");
  Aligned out(1024), in(1024);
  std::memset(out.p, 0xA5, 1024);
  // Byte offset 3584 is block 7; the 1024 bytes cover blocks 7 and 8.
  OVERLAPPED ov = ov_at(512 * 7);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(p0, out.p, 1024, &done, &ov));
  EXPECT_EQ(done, 1024u);
  // Internal holds the completion status, 0 for success.
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // signalled at once
  // One wait consumes the signal of an auto-reset event, so a second wait times out.
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));   // auto-reset

  OVERLAPPED ov2 = ov_at(512 * 7);
  // The second path reaches the same LUN, so it reads back what the first path wrote.
  ASSERT_TRUE(ReadFile(p1, in.p, 1024, &done, &ov2));
  EXPECT_EQ(std::memcmp(in.p, out.p, 1024), 0);
  CloseHandle(p0);
  CloseHandle(p1);
}

TEST_F(DevIo, UnbufferedTransfersMustBeSectorAligned) {
  HANDLE h = open_dev("PhysicalDrive0");
  Aligned buf(2048);
  DWORD done;
  struct {
    uint64_t off;
    DWORD len;
    size_t shift;
  } bad[] = {{100, 512, 0}, {512, 100, 0}, {512, 512, 8}};
  for (auto& c : bad) {
    OVERLAPPED ov = ov_at(c.off);
    EXPECT_FALSE(ReadFile(h, buf.p + c.shift, c.len, &done, &ov)) << c.off << " " << c.len;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // Without NO_BUFFERING any offset goes.
  HANDLE b = open_dev("PhysicalDrive0", FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov = ov_at(100);
  // The buffered handle takes offset 100, length 100 and a buffer moved by 3 bytes.
  EXPECT_TRUE(ReadFile(b, buf.p + 3, 100, &done, &ov));
  CloseHandle(b);
  CloseHandle(h);
}

TEST_F(DevIo, PendingRequestCompletesOnVirtualTime) {
  // Pend delays completion by f.ms milliseconds of virtual time.
  Fault f = simdisk::fault(DevOp::Read, Fault::Pend);
  f.ms = 1200;
  farm.fault("PhysicalDrive0", f);
  HANDLE h = open_dev("PhysicalDrive0");
  Aligned buf(512);
  OVERLAPPED ov = ov_at(0);
  DWORD done = 0;
  const uint64_t t0 = winsim::vclock_now_ms();
  EXPECT_FALSE(ReadFile(h, buf.p, 512, &done, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &done, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  // The clock moves exactly 1200, not 3000: the wait moves virtual time only as far as the
  // completion.
  EXPECT_EQ(WaitForSingleObject(ev, 3000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(winsim::vclock_now_ms() - t0, 1200u);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &done, FALSE));
  EXPECT_EQ(done, 512u);
  CloseHandle(h);
}

TEST_F(DevIo, HungRequestTimesOutAtOnceAndCompletesLater) {
  farm.fault("PhysicalDrive0", simdisk::fault(DevOp::Read, Fault::Hang));
  HANDLE h = open_dev("PhysicalDrive0");
  Aligned out(512), in(512);
  std::memset(out.p, 0x3C, 512);
  // The byte is written straight into the LUN, past every path and its fault, so the later read
  // has known data.
  ASSERT_EQ(winsim::devmap_lun_write("lun0", 0, out.p, 512), 0);
  OVERLAPPED ov = ov_at(0);
  DWORD done = 0;
  const uint64_t t0 = winsim::vclock_now_ms();
  EXPECT_FALSE(ReadFile(h, in.p, 512, &done, &ov));
  // Hang never completes by itself, so the wait runs its whole 3000 ms of virtual time.
  EXPECT_EQ(WaitForSingleObject(ev, 3000), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(winsim::vclock_now_ms() - t0, 3000u);  // virtual, not slept
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  EXPECT_EQ(winsim::devmap_pending_count(), 1u);
  CloseHandle(h);  // the device still completes the request after its handle is gone

  // complete_pending finishes every held request and returns their count; the data still goes into
  // in and the status into ov, so both must outlive the request.
  EXPECT_EQ(winsim::devmap_complete_pending(), 1u);
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(ov.InternalHigh, 512u);
  EXPECT_EQ(std::memcmp(in.p, out.p, 512), 0);
}

// A cancelled request ends at once without its transfer, unless its device
// ignores the cancel (nocancel): then it ends when it would have.
TEST_F(DevIo, CancelEndsAPendingWriteUnlessTheDeviceIgnoresIt) {
  HANDLE h = open_dev("PhysicalDrive0");
  Aligned out(512);
  std::memset(out.p, 0x7E, 512);
  DWORD done = 0;
  OVERLAPPED ov = ov_at(0);
  // CancelIoEx with nothing pending fails with ERROR_NOT_FOUND.
  EXPECT_FALSE(CancelIoEx(h, &ov));  // nothing pending
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  farm.fault("PhysicalDrive0", simdisk::fault(DevOp::Write, Fault::Hang));
  EXPECT_FALSE(WriteFile(h, out.p, 512, &done, &ov));
  EXPECT_EQ(WaitForSingleObject(ev, 3000), static_cast<DWORD>(WAIT_TIMEOUT));
  // Cancelling the hung write signals the event at once and ends it with ERROR_OPERATION_ABORTED.
  EXPECT_TRUE(CancelIoEx(h, &ov));
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &done, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(winsim::devmap_pending_count(), 0u);
  Aligned in(512);
  ASSERT_EQ(winsim::devmap_lun_read("lun0", 0, in.p, 512), 0);
  EXPECT_EQ(in.p[0], 0);  // never written

  Fault stuck = simdisk::fault(DevOp::Write, Fault::Pend);
  stuck.ms = 5000;
  stuck.nocancel = true;
  // The Hang fault was made with times 1 and used up by the first write, so the next write meets
  // this Pend fault instead.
  farm.fault("PhysicalDrive0", stuck);
  ov = ov_at(0);
  EXPECT_FALSE(WriteFile(h, out.p, 512, &done, &ov));
  EXPECT_EQ(WaitForSingleObject(ev, 3000), static_cast<DWORD>(WAIT_TIMEOUT));
  // A null OVERLAPPED cancels every request of the handle; the call succeeds because one is found,
  // but nocancel keeps it pending.
  EXPECT_TRUE(CancelIoEx(h, nullptr));  // found, but not taken
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  // 3000 of the 5000 ms have passed, so this wait reaches the completion after 2000 more.
  EXPECT_EQ(WaitForSingleObject(ev, 3000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &done, FALSE));
  ASSERT_EQ(winsim::devmap_lun_read("lun0", 0, in.p, 512), 0);
  EXPECT_EQ(in.p[0], 0x7E);
  CloseHandle(h);
}

TEST_F(DevIo, FaultsFailShortenAndCountCalls) {
  Fault fail = simdisk::fault(DevOp::Write, Fault::Fail);
  fail.error = ERROR_CRC;
  // With skip 1 and times 1 only the second write fails; the third passes again.
  fail.skip = 1;  // the second write fails
  farm.fault("PhysicalDrive0", fail);
  Fault shrt = simdisk::fault(DevOp::Read, Fault::Short);
  // Short makes the 2048-byte read move only 512 bytes.
  shrt.bytes = 512;
  farm.fault("PhysicalDrive0", shrt);
  HANDLE h = open_dev("PhysicalDrive0");
  Aligned buf(2048);
  DWORD done = 0;
  OVERLAPPED ov = ov_at(0);
  EXPECT_TRUE(WriteFile(h, buf.p, 2048, &done, &ov));
  EXPECT_FALSE(WriteFile(h, buf.p, 2048, &done, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CRC));
  EXPECT_TRUE(WriteFile(h, buf.p, 2048, &done, &ov));
  EXPECT_TRUE(ReadFile(h, buf.p, 2048, &done, &ov));
  EXPECT_EQ(done, 512u);
  CloseHandle(h);

  auto log = winsim::devmap_io_log();
  std::vector<std::pair<DevOp, int>> data;
  // Only data transfers are kept; any other entries of the log are left out. The shortened read
  // logs result 0.
  for (auto& e : log)
    if (e.op == DevOp::Read || e.op == DevOp::Write) data.push_back({e.op, e.result});
  std::vector<std::pair<DevOp, int>> want = {
      {DevOp::Write, 0}, {DevOp::Write, ERROR_CRC}, {DevOp::Write, 0}, {DevOp::Read, 0}};
  EXPECT_EQ(data, want);
}

TEST_F(DevIo, WrapMapsDataIoButNotTheReportedSize) {
  HANDLE h = open_dev("PhysicalDrive2");
  Aligned out(512), in(512);
  std::memset(out.p, 0x77, 512);
  DWORD done;
  // With wrap_bits 31 block numbers are taken modulo 2^31, so block 2^31 + 1 lands on block 1,
  // which the next read shows.
  OVERLAPPED ov = ov_at((uint64_t{1} << 31) * 512 + 512);  // block 2^31 + 1
  ASSERT_TRUE(WriteFile(h, out.p, 512, &done, &ov));
  OVERLAPPED ov0 = ov_at(512);  // block 1
  ASSERT_TRUE(ReadFile(h, in.p, 512, &done, &ov0));
  EXPECT_EQ(std::memcmp(in.p, out.p, 512), 0);

  LARGE_INTEGER zero{}, end{};
  // The reported size is the LUN's full 2^33 blocks of 512 bytes, 2^42 bytes; the wrap touches
  // only data transfers.
  ASSERT_TRUE(SetFilePointerEx(h, zero, &end, FILE_END));
  EXPECT_EQ(end.QuadPart, int64_t{1} << 42);  // 2^33 blocks of 512 bytes
  CloseHandle(h);
}

TEST_F(DevIo, ReadsPastTheEndFail) {
  HANDLE h = open_dev("PhysicalDrive0");
  Aligned buf(1024);
  DWORD done;
  // Offset 4096 * 512 is just past the last block of lun0.
  OVERLAPPED ov = ov_at(4096 * 512);
  EXPECT_FALSE(ReadFile(h, buf.p, 512, &done, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
  OVERLAPPED ov2 = ov_at(4095 * 512);  // crosses the end: what exists is read
  EXPECT_TRUE(ReadFile(h, buf.p, 1024, &done, &ov2));
  EXPECT_EQ(done, 512u);
  CloseHandle(h);
}

TEST_F(DevIo, ControlAnswersCarryThePathsAddress) {
  HANDLE h = open_dev("PhysicalDrive1");
  uint8_t addr[8];
  DWORD got = 0;
  OVERLAPPED ov = ov_at(0);
  // The address is 8 bytes: byte 0 holds its length, byte 4 the path's port (3 for
  // PhysicalDrive1).
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, addr, 8, &got, &ov));
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(addr[0], 8);
  EXPECT_EQ(addr[4], 3);  // port of this path
  uint8_t small[4];
  // A 4-byte buffer is too small for the 8-byte address.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, small, 4, &got, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  uint8_t geo[24];
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, geo, 24, &got, &ov));
  // In the geometry record BytesPerSector starts at byte 20, after the 8-byte cylinder count and
  // three 4-byte fields; read little-endian.
  EXPECT_EQ(geo[20] | geo[21] << 8, 512);

  uint8_t num[12];
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, num, 12, &got, &ov));
  // The device number follows the 4-byte device type; PhysicalDrive1 reports 1.
  EXPECT_EQ(num[4], 1);

  // An unknown control code gets ERROR_INVALID_FUNCTION.
  EXPECT_FALSE(DeviceIoControl(h, 0x12345, nullptr, 0, num, 12, &got, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(h);
}

TEST(DevEvents, NamedEventsAreSharedWhileOpen) {
  // A second create with the same name opens the same event and sets ERROR_ALREADY_EXISTS; once
  // every handle is closed the name is free, and the third create makes a new event with last
  // error 0.
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, "1_2_3_geom1");
  ASSERT_NE(a, nullptr);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, "1_2_3_geom1");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(a);
  CloseHandle(b);
  HANDLE c = CreateEventA(nullptr, FALSE, FALSE, "1_2_3_geom1");
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(c);
}

class DevMapText : public ::testing::Test {
 protected:
  // These tests build the map from text, so they clear it themselves instead of using a farm.
  void SetUp() override { winsim::devmap_clear(); }
  void TearDown() override { winsim::devmap_clear(); }
};

TEST_F(DevMapText, ParsesEntriesAndMakesSparseStores) {
  // A store in a folder whose name holds blanks, '#' and quotes, as a
  // session folder may.
  std::string folder = xrfs_test::base_dir() + "/my disks #1 \"new\"";
  std::filesystem::create_directories(folder);
  std::string img = folder + "/map\\text.img";
  std::string text = "# two paths onto one LUN\n"
                     "lun A store=" + winsim::devmap_quote(img) +
                     " create blocks=2048 bs=4096 serial80=SNA naa=600A0B80 pages3/4=16/32  # a comment\n"
                     "path PhysicalDrive0 lun=A port=2 lunno=5 tgtid=5005076801000001\n"
                     "path PhysicalDrive1 lun=A port=3\n"
                     "path Harddisk9 kind=nondisk\n";
  std::string err;
  ASSERT_EQ(winsim::devmap_load_text(text, &err), 0) << err;
  struct stat st;
  ASSERT_EQ(stat(img.c_str(), &st), 0);
  // The store has the full 2048 * 4096 bytes (8 MiB) but holds less than 1 MiB on disk: it is
  // sparse.
  EXPECT_EQ(st.st_size, 2048 * 4096);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // sparse
  HANDLE h = open_dev("PhysicalDrive0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  std::remove(img.c_str());
  // A plain word stays unquoted, an empty value becomes two quotes, and quotes and backslashes
  // inside are escaped with a backslash.
  EXPECT_EQ(winsim::devmap_quote("plain"), "plain");
  EXPECT_EQ(winsim::devmap_quote(""), "\"\"");
  EXPECT_EQ(winsim::devmap_quote("a \"b\"\\c"), "\"a \\\"b\\\"\\\\c\"");
}

// A map file that cannot be read is refused, a folder too (it opens, but
// would read as a map without devices).
TEST_F(DevMapText, AMapThatIsNoFileIsRefused) {
  const std::string folder = xrfs_test::base_dir() + "/map-folder";
  std::filesystem::create_directories(folder);
  // A folder opens but would read as a map without devices, so it is refused like a missing file,
  // with the same code and a message naming the file.
  for (const std::string& file : {folder, folder + "/missing.map"}) {
    std::string err;
    EXPECT_EQ(winsim::devmap_load_file(file, &err), ERROR_FILE_NOT_FOUND) << file;
    EXPECT_NE(err.find("cannot read device map " + file), std::string::npos) << err;
  }
}

TEST_F(DevMapText, RefusesBadEntriesWithTheirLine) {
  struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"lun A blocks=10 bs=512\nlun A blocks=10\n", "line 2"},
      {"lun A blocks=x\n", "bad value for 'blocks'"},
      {"lun A blocks=10 colour=red\n", "unknown key 'colour'"},
      {"path P0 lun=Z\n", "no LUN"},
      {"path P0 dev=/tmp/file\n", "dev= must name /dev/"},
      {"disk D0\n", "unknown entry"},
      {"lun A blocks=10 naa=XYZ\n", "bad naa"},
      {"lun A blocks=10 store=\"/tmp/open quote.img\n", "line 1: a quoted value is not closed"},
  };
  for (auto& c : cases) {
    // Each case starts from an empty map, so no earlier case decides the result.
    winsim::devmap_clear();
    std::string err;
    EXPECT_NE(winsim::devmap_load_text(c.text, &err), 0) << c.text;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

// A store the map names must be there unless its entry asks for a new one:
// a misspelt path is refused with its line and makes no blank disk; an
// image that is there is used as it is, and "create" makes a missing one.
TEST_F(DevMapText, AMissingStoreIsRefusedUnlessTheEntryCreatesIt) {
  const std::string folder = xrfs_test::base_dir() + "/stores";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string there = folder + "/there.img", typo = folder + "/thier.img";
  // there.img holds 512 bytes of 'L'.
  std::ofstream(there) << std::string(512, 'L');
  std::string err;
  // LUN B's store is missing and has no create, so the whole text is refused and typo must not
  // appear on disk.
  EXPECT_EQ(winsim::devmap_load_text("lun A store=" + there + " blocks=8\n"
                                     "lun B store=" + typo + " blocks=8\n"
                                     "path PhysicalDrive0 lun=A\n",
                                     &err),
            ERROR_INVALID_DATA);
  EXPECT_NE(err.find("line 2: LUN B: no store " + typo), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(typo)) << "a blank disk was made";
  ASSERT_EQ(winsim::devmap_load_text("lun A store=" + there + " blocks=8\n", &err), 0) << err;
  char first = 0;
  // Reading 'L' shows that the image that is already there is used without being cleared.
  EXPECT_EQ(winsim::devmap_lun_read("A", 0, &first, 1), 0);
  EXPECT_EQ(first, 'L');

  winsim::devmap_clear();
  // With create the missing store is made at blocks * 512 bytes, 8 * 512 = 4096.
  ASSERT_EQ(winsim::devmap_load_text("lun B store=" + typo + " create blocks=8\n", &err), 0) << err;
  ASSERT_TRUE(std::filesystem::exists(typo));
  EXPECT_EQ(std::filesystem::file_size(typo), 8u * 512);
}

// A map text is taken whole or not at all: a refused line, wherever it
// stands, leaves the map as it was (no LUN, path or fault of the text, the
// earlier map's entries untouched) and makes no disk, also for the lines
// before it that would create one.
TEST_F(DevMapText, ARefusedTextLeavesTheMapAsItWasAndMakesNoDisk) {
  const std::string folder = xrfs_test::base_dir() + "/whole";
  std::filesystem::remove_all(folder);
  // A folder named like an image, so opening it as a store fails.
  std::filesystem::create_directories(folder + "/a-folder.img");
  const std::string fresh = folder + "/fresh.img";
  std::string err;
  // This earlier map must come through every refused text below unchanged.
  ASSERT_EQ(winsim::devmap_load_text("lun X blocks=8\npath PhysicalDrive5 lun=X\n", &err), 0) << err;
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"lun A store=" + fresh + " create blocks=8\npath PhysicalDrive0 lun=A\nlun B blocks=x\n",
       "line 3: bad value for 'blocks'"},
      {"lun A store=" + fresh + " create blocks=8\npath PhysicalDrive0 lun=A\n"
       "lun B store=" + folder + "/typo.img blocks=8\n",
       "line 3: LUN B: no store"},
      {"lun A store=" + fresh + " create blocks=8\nlun B store=" + folder + "/a-folder.img blocks=8\n",
       "line 2: LUN B: cannot open store"},
      // A store that cannot be made (no such folder) once an earlier line
      // made its own: that one is taken back.
      {"lun A store=" + fresh + " create blocks=8\nlun B store=" + folder + "/none/b.img create blocks=8\n",
       "line 2: LUN B: cannot open store"},
      {"fault PhysicalDrive5 op=read action=fail error=23 times=-1\nlun X blocks=8\n",
       "line 2: LUN X exists"},
      {"lun A store=" + fresh + " create blocks=8\npath PhysicalDrive0 lun=A\npath physicaldrive5 lun=A\n",
       "line 3: path physicaldrive5 exists"},
  };
  for (const auto& c : cases) {
    // The fifth case adds a fault to the earlier path before its failing line; the last clashes
    // with the earlier path by a name that differs only in case.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(winsim::devmap_load_text(c.text, &err), ERROR_INVALID_DATA);
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "a disk was made";
    EXPECT_EQ(open_dev("PhysicalDrive0"), INVALID_HANDLE_VALUE) << "a path of the text was added";
    char byte = 0;
    // LUN A of the refused text must not exist.
    EXPECT_EQ(winsim::devmap_lun_read("A", 0, &byte, 1), ERROR_FILE_NOT_FOUND);
    // The earlier map's path is there, and without the refused text's fault.
    HANDLE h = open_dev("PhysicalDrive5");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Aligned buf(512);
    DWORD done = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The read succeeds, so the refused fault on PhysicalDrive5 (fail, times -1) was not kept.
    EXPECT_TRUE(ReadFile(h, buf.p, 512, &done, &ov)) << GetLastError();
    CloseHandle(ov.hEvent);
    CloseHandle(h);
  }
}

// One data-in command through the 44-byte pass-through record: the SCSI
// status, and the data in `data`.
int scsi_in(HANDLE h, std::initializer_list<uint8_t> cdb, std::vector<uint8_t>* data) {
  // The record is laid out as 44 header bytes: length 44, CDB length, 24 sense bytes placed at 48,
  // data in, 255 bytes of transfer, timeout 2, data at 80, and the CDB from byte 28; the vector
  // has room for the 255 data bytes past 80.
  std::vector<uint8_t> req(80 + 255, 0);
  req[0] = 44;
  req[6] = static_cast<uint8_t>(cdb.size());
  req[7] = 24;
  req[8] = 1;
  req[12] = 255;
  req[16] = 2;
  req[20] = 80;
  req[24] = 48;
  std::copy(cdb.begin(), cdb.end(), req.begin() + 28);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, req.data(), 44, req.data(),
                            static_cast<DWORD>(req.size()), &got, &ov);
  CloseHandle(ev);
  if (!ok) return -1;
  // The count is the low byte of the transfer length as it stands after the call; byte 2 holds the
  // SCSI status.
  data->assign(req.begin() + 80, req.begin() + 80 + req[12]);
  return req[2];
}

TEST_F(DevMapText, FaultsAndPathAnswersInTheTextForm) {
  std::string err;
  ASSERT_EQ(winsim::devmap_load_text(
                "lun A blocks=4096\n"
                "path PhysicalDrive0 lun=A port=2 inq6=0x50 vpd=C0:00C0000601000000 mode=25:2506000000000001\n"
                "path PhysicalDrive1 lun=A port=3 inq6=0x70 passive=1\n"
                "fault PhysicalDrive0 op=read action=fail error=23 skip=1 times=1\n"
                "fault PhysicalDrive0 op=scsi action=check opcode=0x1A error=6 asc=0x29 times=2\n"
                "fault PhysicalDrive1 op=write action=hang nocancel=1 times=0\n",
                &err),
            0)
      << err;
  HANDLE p0 = open_dev("PhysicalDrive0"), p1 = open_dev("PhysicalDrive1");
  ASSERT_NE(p0, INVALID_HANDLE_VALUE);
  ASSERT_NE(p1, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> data;
  // Opcode 0x12 is INQUIRY; each path's byte 6 comes from its inq6= value.
  ASSERT_EQ(scsi_in(p0, {0x12, 0, 0, 0, 0xFF, 0}, &data), 0);
  EXPECT_EQ(data[6], 0x50);
  ASSERT_EQ(scsi_in(p1, {0x12, 0, 0, 0, 0xFF, 0}, &data), 0);
  EXPECT_EQ(data[6], 0x70);
  // With the EVPD bit page 0xC0 is asked for; path 0 answers from its vpd= bytes, whose byte 4 is
  // 01.
  ASSERT_EQ(scsi_in(p0, {0x12, 1, 0xC0, 0, 0xFF, 0}, &data), 0);
  EXPECT_EQ(data[4], 1);
  // PhysicalDrive1 has no vpd= page, so it answers with CHECK CONDITION.
  EXPECT_EQ(scsi_in(p1, {0x12, 1, 0xC0, 0, 0xFF, 0}, &data), winsim::SCSI_CHECK_CONDITION);
  // Opcode 0x1A is MODE SENSE(6); the fault with times=2 fails the first two calls.
  EXPECT_EQ(scsi_in(p0, {0x1A, 0, 0x25, 0, 0xC0, 0}, &data), winsim::SCSI_CHECK_CONDITION);
  EXPECT_EQ(scsi_in(p0, {0x1A, 0, 0x25, 0, 0xC0, 0}, &data), winsim::SCSI_CHECK_CONDITION);
  ASSERT_EQ(scsi_in(p0, {0x1A, 0, 0x25, 0, 0xC0, 0}, &data), 0);  // the fault ran out
  // The page from mode= starts 12 bytes into the returned data; its byte 7 is the 01 the text ends
  // with.
  EXPECT_EQ(data[12 + 7], 0x01);
  // The opcode fault is on PhysicalDrive0 only; PhysicalDrive1 has no mode= page 0x25 and answers
  // CHECK CONDITION.
  EXPECT_EQ(scsi_in(p1, {0x1A, 0, 0x25, 0, 0xC0, 0}, &data), winsim::SCSI_CHECK_CONDITION);

  Aligned buf(512);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD done = 0;
  // skip=1 times=1 fails only the second read, with error 23, the ERROR_CRC the check below
  // expects.
  EXPECT_TRUE(ReadFile(p0, buf.p, 512, &done, &ov));
  EXPECT_FALSE(ReadFile(p0, buf.p, 512, &done, &ov));  // the second read
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CRC));
  EXPECT_TRUE(ReadFile(p0, buf.p, 512, &done, &ov));
  // The passive path refuses data I/O both ways; the log shows the attempts.
  winsim::devmap_clear_io_log();
  // The log was cleared just before, so it holds only the two refused attempts.
  EXPECT_FALSE(ReadFile(p1, buf.p, 512, &done, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_FALSE(WriteFile(p1, buf.p, 512, &done, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  auto log = winsim::devmap_io_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, DevOp::Read);
  EXPECT_EQ(log[0].result, ERROR_NOT_READY);
  EXPECT_EQ(log[1].op, DevOp::Write);
  CloseHandle(ev);
  CloseHandle(p0);
  CloseHandle(p1);

  struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"fault PhysicalDrive0 op=read action=fail\n", "unknown path"},
      {"lun A blocks=8\npath P lun=A\nfault P op=jump action=fail\n", "bad value for 'op'"},
      {"lun A blocks=8\npath P lun=A\nfault P op=read\n", "without op= or action="},
      {"lun A blocks=8\npath P lun=A inq6=256\n", "bad value for 'inq6'"},
      {"lun A blocks=8\npath P lun=A passive=yes\n", "bad value for 'passive'"},
      {"lun A blocks=8\npath P lun=A\nfault P op=write action=hang nocancel=2\n",
       "bad value for 'nocancel'"},
  };
  // Each bad text is loaded alone into an empty map.
  for (auto& c : bad) {
    winsim::devmap_clear();
    EXPECT_NE(winsim::devmap_load_text(c.text, &err), 0) << c.text;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

TEST_F(DevMapText, RealDeviceEntriesMustBeBlockDevices) {
  // Only a block device is opened through dev=.
  ASSERT_EQ(winsim::devmap_add_path("PhysicalDrive7", "", {.dev = "/dev/null"}), 0);
  EXPECT_EQ(open_dev("PhysicalDrive7"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(DevMapText, ImageLunWritesAreOnStableStorageWhenTheyComplete) {
  std::string img = xrfs_test::base_dir() + "/durable-lun.img";
  durable_rec::Recorder rec;
  std::string err;
  ASSERT_EQ(winsim::devmap_load_text("lun D store=" + img + " create blocks=2048 bs=512\n"
                                     "path PhysicalDrive5 lun=D\n",
                                     &err),
            0)
      << err;
  // Whether O_DIRECT works in this folder decides which flags the first two cases expect.
  const bool direct = durable_rec::direct_io_available(xrfs_test::base_dir());
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // An unbuffered handle with whole sectors, and a buffered one with a
  // buffer off the sector (copied for direct I/O) or a transfer off the
  // sectors: each write is on stable storage when it returns.
  Aligned out(4096 + 512);
  std::memset(out.p, 0x3C, out.size);
  const struct {
    DWORD flags;
    const uint8_t* buf;
    DWORD n;
    uint64_t off;
    bool direct;
  } cases[] = {{kFlags, out.p, 4096, 8192, direct},
               {0, out.p + 4, 512, 512, direct},
               {0, out.p + 4, 300, 100, false}};
  for (const auto& c : cases) {
    HANDLE h = open_dev("PhysicalDrive5", c.flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Each WriteFile must make exactly one recorded write.
    const size_t before = rec.writes().size();
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(c.off);
    ov.hEvent = ev;
    DWORD got = 0;
    ASSERT_TRUE(WriteFile(h, c.buf, c.n, &got, &ov)) << GetLastError();
    EXPECT_EQ(got, c.n);
    CloseHandle(h);
    auto writes = rec.writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_TRUE(writes.back().fd_flags & O_DSYNC);
    EXPECT_EQ(static_cast<bool>(writes.back().fd_flags & O_DIRECT), c.direct);
    std::vector<char> back(c.n);
    std::ifstream in(img, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(c.off)).read(back.data(), c.n);
    // Reading the image file shows the bytes were written through.
    EXPECT_EQ(back, std::vector<char>(c.n, 0x3C));
  }
  CloseHandle(ev);
  winsim::devmap_clear();
  std::remove(img.c_str());
}

// A loop device over an image file, detached again at the end; empty when
// this host cannot make one (not root, no loop support).
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    // Only root can attach a loop device; otherwise dev_ stays empty and the test skips.
    if (geteuid() != 0) return;
    std::string cmd = "losetup -f --show '" + image + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return;
    char line[128] = "";
    if (std::fgets(line, sizeof line, p)) dev_ = line;
    pclose(p);
    while (!dev_.empty() && (dev_.back() == '\n' || dev_.back() == ' ')) dev_.pop_back();
    struct stat st;
    // Output that is not a block device is dropped, leaving dev_ empty.
    if (!dev_.empty() && (stat(dev_.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))) dev_.clear();
  }
  ~LoopDevice() {
    // The loop device is detached only if one was attached.
    if (!dev_.empty()) std::system(("losetup -d " + dev_ + " 2>/dev/null").c_str());
  }
  const std::string& dev() const { return dev_; }

 private:
  std::string dev_;
};

TEST_F(DevMapText, HybridPathDoesRealIoWithEmulatedIdentity) {
  std::string img = xrfs_test::base_dir() + "/hybrid.img";
  {
    // A 1 MiB zero image with one boot-record partition entry at 446: type 0x07 at +4, first
    // sector 63 at +8, 100 sectors at +12, and signature 0x55 0xAA at 510.
    std::vector<char> zero(1 << 20, 0);
    zero[446 + 4] = 0x07;  // one partition in a boot record
    zero[446 + 8] = 63;
    zero[446 + 12] = 100;
    zero[510] = 0x55;
    zero[511] = static_cast<char>(0xAA);
    std::ofstream(img, std::ios::binary).write(zero.data(), zero.size());
  }
  LoopDevice loop(img);
  if (loop.dev().empty()) GTEST_SKIP() << "no loop device on this host";
  durable_rec::Recorder rec;
  std::string err;
  // The path does its I/O on the loop device, while identity=ID makes inquiry and address answers
  // come from LUN ID and the path's own port and lunno.
  ASSERT_EQ(winsim::devmap_load_text("lun ID blocks=2048 vendor=HYBRID\n"
                                     "path PhysicalDrive6 dev=" + loop.dev() + " identity=ID port=7 lunno=3\n",
                                     &err),
            0)
      << err;
  HANDLE h = open_dev("PhysicalDrive6");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
  // Opened without buffering: direct and synchronous.
  ASSERT_FALSE(rec.opens().empty());
  EXPECT_EQ(rec.opens().back().path, loop.dev());
  // An unbuffered open must reach the device with both O_DIRECT and O_DSYNC.
  EXPECT_EQ(rec.opens().back().flags & (O_DIRECT | O_DSYNC), O_DIRECT | O_DSYNC);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD got = 0;
  uint8_t addr[8] = {};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, addr, 8, &got, &ov))
      << GetLastError();
  // In the address byte 4 is the port and byte 7 the LUN number.
  EXPECT_EQ(addr[4], 7);  // the path's address, not the loop device's
  EXPECT_EQ(addr[7], 3);
  std::vector<uint8_t> data;
  ASSERT_EQ(scsi_in(h, {0x12, 0, 0, 0, 0xFF, 0}, &data), 0);
  // The vendor field starts at byte 8 of the standard inquiry data.
  EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 14), "HYBRID");
  uint8_t layout[8 + 4 * 32] = {};
  // The layout is read from the boot record on the device: a 4-byte count, a 4-byte signature,
  // then 32-byte entries with hidden sectors at +16 and type at +24.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout, sizeof layout,
                              &got, &ov))
      << GetLastError();
  EXPECT_EQ(layout[0], 4);             // four entries of the boot record
  EXPECT_EQ(layout[8 + 24], 0x07);     // the first one's type
  EXPECT_EQ(layout[8 + 16], 63);       // its hidden sectors (start)

  Aligned out(512);
  std::memset(out.p, 0x5A, 512);
  OVERLAPPED at = ov;
  // Block 9 of the device is byte 4608 of the image, where the read-back looks.
  at.Offset = 512 * 9;
  ASSERT_TRUE(WriteFile(h, out.p, 512, &got, &at)) << GetLastError();
  CloseHandle(h);
  CloseHandle(ev);
  std::vector<char> back(512);
  std::ifstream(img, std::ios::binary).seekg(512 * 9).read(back.data(), 512);
  EXPECT_EQ(back[0], 0x5A);
  EXPECT_EQ(back[511], 0x5A);
}

TEST_F(DevMapText, EnvironmentMapIsReadOnFirstUse) {
  std::string map = xrfs_test::base_dir() + "/env.map";
  std::ofstream(map) << "lun M blocks=64\npath PhysicalDrive4 lun=M\n";
  // XRFS_DEVMAP names a map file that is read on the first use after a reset.
  setenv("XRFS_DEVMAP", map.c_str(), 1);
  winsim::devmap_reset_for_tests();
  HANDLE h = open_dev("PhysicalDrive4");
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  unsetenv("XRFS_DEVMAP");
  // With the variable gone a reset leaves the map empty, so the name no longer opens.
  winsim::devmap_reset_for_tests();
  EXPECT_EQ(open_dev("PhysicalDrive4"), INVALID_HANDLE_VALUE);
}

}  // namespace
