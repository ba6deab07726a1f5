// The driver devices, shares and processes of winsim.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fresh_host.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/process.h"
#include "winsim/services.h"
#include "winsim/shares.h"
#include "winsim/sleep.h"
#include "winsim/status.h"
#include "winsim/volumes.h"
#include "winsim/xrfsdev.h"

namespace {

// Writes v little-endian into four bytes at off; put64 does the same for eight.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each test opens the control device of a running xrfs file-system driver on a fresh host with
// virtual sleep.
class DriverTest : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    winsim::sleep_set_virtual(true);
    ASSERT_EQ(winsim::service_set_state("xrfs", SERVICE_RUNNING), 0);
    // The service needs its configuration to count as running.
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = CreateServiceA(m, "xrfs", "X", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "C:\\x.sys", nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    CloseServiceHandle(m);
    // The state is set again once the configuration exists, after which the control device opens.
    ASSERT_EQ(winsim::service_set_state("xrfs", SERVICE_RUNNING), 0);
    h_ = winsim::drv_open("\\\\.\\xrfs", 0, 0);
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    winsim::drv_close(h_);
    winsim::sleep_set_virtual(false);
    FreshHostTest::TearDown();
  }
  // A mount request with n NIC blocks for fsname.
  std::vector<uint8_t> request(const char* fsname, uint32_t n) {
    // The size must be 1112 + 64 bytes per NIC block: version 5 at 0, name at 8 + 388, NIC count
    // at 8 + 992, and at 8 + 1024 the address of offset 1104 in this buffer, so a copy of the
    // vector keeps this buffer's address.
    std::vector<uint8_t> b(1112 + 64 * n, 0);
    put32(b, 0, 5);
    memcpy(b.data() + 8 + 388, fsname, strlen(fsname));
    put32(b, 8 + 992, n);
    b[8 + 1004] = 0x12;
    put64(b, 8 + 1024, reinterpret_cast<uintptr_t>(b.data() + 1104));
    return b;
  }
  // Returns 0 when the mount succeeds, else the Windows error; out takes up to 128 bytes of device
  // name.
  DWORD mount(std::vector<uint8_t>& b, char* out) {
    DWORD returned = 0;
    if (winsim::drv_io_control(h_, winsim::IOCTL_XRFS_MOUNT, b.data(), static_cast<DWORD>(b.size()),
                               out, 128, &returned))
      return 0;
    return GetLastError();
  }
  winsim::DrvHandle h_ = nullptr;
};

TEST_F(DriverTest, MountRequestIsCheckedByOffset) {
  char out[128];
  auto good = request("fs1", 2);
  auto bad = good;
  // Each bad request is a copy of the good one with one change, so each ERROR_INVALID_PARAMETER
  // (87) comes from that change alone.
  put32(bad, 0, 4);
  EXPECT_EQ(mount(bad, out), 87u);  // version
  bad = good;
  bad.pop_back();
  EXPECT_EQ(mount(bad, out), 87u);  // length and NIC count disagree
  bad = good;
  // A NIC count of 11 against a buffer sized for 2 is refused.
  put32(bad, 8 + 992, 11);
  EXPECT_EQ(mount(bad, out), 87u);
  bad = good;
  memset(bad.data() + 8 + 388, 'x', 256);  // unterminated name
  EXPECT_EQ(mount(bad, out), 87u);
  ASSERT_EQ(mount(good, out), 0u);
  EXPECT_STREQ(out, "\\Device\\HyfsDisk_fs1");
  auto again = request("fs1", 2);
  // Mounting the same name again fails with ERROR_ALREADY_EXISTS (183) yet still writes the
  // existing device name.
  EXPECT_EQ(mount(again, out), 183u);
  EXPECT_STREQ(out, "\\Device\\HyfsDisk_fs1");
  auto log = winsim::xrfs_mount_log();
  // The log holds at least the mount and its repeat; the last names fs1 with its 2 NIC blocks.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back().fsname, "fs1");
  EXPECT_EQ(log.back().numnicargs, 2u);
}

TEST_F(DriverTest, VolumeLockDismountAndLinger) {
  char out[128];
  auto r = request("fs1", 0);
  ASSERT_EQ(mount(r, out), 0u);
  // The volume opens under its short name and under its Device path; both handles reach one
  // volume, so a lock on one refuses the other.
  winsim::DrvHandle v = winsim::drv_open("\\\\.\\HyfsDisk_fs1", 0, FILE_SHARE_READ);
  ASSERT_NE(v, nullptr);
  winsim::DrvHandle v2 = winsim::drv_open("\\\\.\\Device\\HyfsDisk_fs1", 0, FILE_SHARE_READ);
  ASSERT_NE(v2, nullptr);
  ASSERT_TRUE(winsim::drv_io_control(v, winsim::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(winsim::drv_io_control(v2, winsim::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr));
  // 5 is ERROR_ACCESS_DENIED.
  EXPECT_EQ(GetLastError(), 5u);
  winsim::drv_close(v);  // closing releases the lock
  ASSERT_TRUE(winsim::drv_io_control(v2, winsim::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr));
  // With a linger of 1000 ms a dismounted volume stays listed until the virtual clock passes that
  // time.
  winsim::xrfs_set_volume_linger(1000);
  ASSERT_TRUE(winsim::drv_io_control(v2, winsim::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, nullptr));
  char name[272];
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  int count = 0;
  // The do-while counts the volume FindFirstVolumeA returned plus each further one.
  do ++count; while (FindNextVolumeA(find, name, sizeof name));
  FindVolumeClose(find);
  EXPECT_EQ(count, 2);  // still there
  Sleep(1000);
  find = FindFirstVolumeA(name, sizeof name);
  count = 0;
  do ++count; while (FindNextVolumeA(find, name, sizeof name));
  FindVolumeClose(find);
  EXPECT_EQ(count, 1);  // gone
  winsim::drv_close(v2);
  // Once the last handle closes the volume fails to open with 2; an empty name gives
  // path-not-found (3) and a name that is no device gives invalid name (123).
  EXPECT_EQ(winsim::drv_open("\\\\.\\HyfsDisk_fs1", 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_EQ(winsim::drv_open("", 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), 3u);
  EXPECT_EQ(winsim::drv_open("C:\\file", 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), 123u);
}

TEST_F(DriverTest, ProxyStatistics) {
  winsim::ProxyNic a;
  // Three identical NICs; the 60-byte name is cut to 47 to leave its terminating zero in a 48-byte
  // field.
  a.name = std::string(60, 'n');  // cut to 47
  a.counters[0] = 7;
  a.counters[14] = 9;
  winsim::xrfs_set_proxy_nics({a, a, a});
  // A 12-byte buffer holds no record, so only the count, 3, is written at byte 0.
  std::vector<uint8_t> buf(12, 0);
  DWORD returned = 0;
  ASSERT_TRUE(winsim::drv_io_control(h_, winsim::IOCTL_XRFS_PROXY_STATS, buf.data(), 12,
                                     buf.data(), 12, &returned));
  EXPECT_EQ(buf[0], 3);
  // Room for two records only.
  std::vector<uint8_t> two(12 + 2 * 112, 0);
  // The input asks for 3, but the count written back is how many 112-byte records fit from offset
  // 8: 236 bytes hold two.
  two[0] = 3;
  ASSERT_TRUE(winsim::drv_io_control(h_, winsim::IOCTL_XRFS_PROXY_STATS, two.data(), 12,
                                     two.data(), static_cast<DWORD>(two.size()), &returned));
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(strnlen(reinterpret_cast<char*>(two.data() + 8), 48), 47u);
  // In a record the name takes 48 bytes and the counters follow as four-byte values, so counter 14
  // sits 56 bytes after counter 0.
  EXPECT_EQ(two[8 + 48], 7);
  EXPECT_EQ(two[8 + 48 + 56], 9);
  // An unknown control code fails with ERROR_INVALID_FUNCTION (1).
  EXPECT_FALSE(winsim::drv_io_control(h_, 0x12345678, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), 1u);
}

class SharesStandIn : public xrfs_test::FreshHostTest {};

// A share is a folder of the simulated machine's drives: a host path, a
// relative one, a climb above a drive's root, or a link from a drive to a
// folder elsewhere on the host is refused as a path that is no folder, and
// nothing of the refused add is left.
TEST_F(SharesStandIn, PathOffTheMachineIsNoFolder) {
  const std::string outside = winsim::host_dir() + "/outside";
  std::filesystem::create_directories(outside + "/in");
  std::filesystem::create_directories(winsim::host_path("C:\\share"));
  // C:\out is a link on the C drive to a folder outside the machine, so its path looks local but
  // resolves off it.
  ASSERT_EQ(symlink(outside.c_str(), winsim::host_path("C:\\out").c_str()), 0);
  const std::string paths[] = {outside, outside + "/in", "outside", "C:\\out", "C:\\out\\in",
                               "C:\\share\\..\\..\\..", "\\\\.\\C:\\share", "C:share"};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    std::u16string path = winsim::utf16_from_utf8(p);
    char16_t name[] = u"away";
    SHARE_INFO_2 info{name, 0, nullptr, 127, SHI_USES_UNLIMITED, 0, path.data(), nullptr};
    // NERR_UnknownDevDir (2116) is the answer for a path that is no folder, and no share may
    // remain.
    EXPECT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr), 2116u);
    EXPECT_TRUE(winsim::live_shares().empty());
  }
  // The machine's own folder, however spelled, is one.
  for (const char* p : {"C:\\share", "c:\\SHARE\\", "C:/Share/."}) {
    SCOPED_TRACE(p);
    std::u16string path = winsim::utf16_from_utf8(p);
    char16_t name[] = u"here";
    SHARE_INFO_2 info{name, 0, nullptr, 127, SHI_USES_UNLIMITED, 0, path.data(), nullptr};
    // Case, a trailing separator, forward slashes and a final dot all name the same folder; each
    // add is deleted before the next.
    EXPECT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr), 0u);
    EXPECT_EQ(NetShareDel(nullptr, u"here", 0), 0u);
  }
}

TEST_F(SharesStandIn, AddAndDelete) {
  std::filesystem::create_directories(winsim::host_path("E:\\data"));
  char16_t name[] = u"data", path[] = u"E:\\data", missing[] = u"E:\\none", bad[] = u"a/b";
  SHARE_INFO_2 info{name, 0, nullptr, 127, SHI_USES_UNLIMITED, 0, path, nullptr};
  ASSERT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr), 0u);
  // A second add of the name gives NERR_DuplicateShare (2118); level 1 is refused with
  // ERROR_INVALID_LEVEL (124).
  EXPECT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr), 2118u);
  EXPECT_EQ(NetShareAdd(nullptr, 1, reinterpret_cast<BYTE*>(&info), nullptr), 124u);
  SHARE_INFO_2 nowhere{bad, 0, nullptr, 0, 0, 0, path, nullptr};
  DWORD parm = 0;
  // A net name with a slash fails with 87 and parm_err 1, the index of the net name field.
  EXPECT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&nowhere), &parm), 87u);
  EXPECT_EQ(parm, 1u);
  char16_t other[] = u"other";
  SHARE_INFO_502 full{other, 0, nullptr, 0, 0, 0, missing, nullptr, 0, nullptr};
  // Level 502 checks the path as level 2 does.
  EXPECT_EQ(NetShareAdd(nullptr, 502, reinterpret_cast<BYTE*>(&full), nullptr), 2116u);
  uint8_t junk[24] = {2, 0, 0, 0x80};  // not revision 1
  full.shi502_path = path;
  full.shi502_security_descriptor = junk;
  // A descriptor whose revision byte is 2 gives ERROR_INVALID_SECURITY_DESCR (1338).
  EXPECT_EQ(NetShareAdd(nullptr, 502, reinterpret_cast<BYTE*>(&full), nullptr), 1338u);
  auto live = winsim::live_shares();
  ASSERT_EQ(live.size(), 1u);  // nothing of the failed adds is left
  EXPECT_EQ(live[0].path, "E:\\data");
  // Deletion matches names without case; a second delete gives NERR_NetNameNotFound (2310).
  EXPECT_EQ(NetShareDel(nullptr, u"DATA", 0), 0u);
  EXPECT_EQ(NetShareDel(nullptr, u"data", 0), 2310u);
  EXPECT_TRUE(winsim::live_shares().empty());
}

TEST(Utf, RoundTripsAndReplacesBadBytes) {
  std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(winsim::utf8_from_utf16(winsim::utf16_from_utf8(text)), text);
  // A lead byte with no continuation becomes one U+FFFD rather than being dropped or failing the
  // call.
  EXPECT_EQ(winsim::utf16_from_utf8("\xC3"), std::u16string(1, u'\xFFFD'));
}

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

class CommandLine : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLine, WindowsQuotingRules) {
  EXPECT_EQ(winsim::split_command_line(GetParam().line), GetParam().args);
}

// Backslashes count only before a quote: 2n+1 of them then a quote give n backslashes and a
// literal quote, 2n give n and the quote opens or closes; a doubled quote inside quotes is one
// literal quote, shell characters stay plain text, and a blank line gives no arguments.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLine,
    testing::Values(SplitCase{"lodctr xrperf.ini", {"lodctr", "xrperf.ini"}},
                    SplitCase{"\"C:\\Program Files\\a.exe\" x", {"C:\\Program Files\\a.exe", "x"}},
                    SplitCase{"p \"a b\" c", {"p", "a b", "c"}},
                    SplitCase{"p a\\\\\\\"b", {"p", "a\\\"b"}},
                    SplitCase{"p \"a\\\\\" b", {"p", "a\\", "b"}},
                    SplitCase{"p C:\\dir\\ x", {"p", "C:\\dir\\", "x"}},
                    SplitCase{"p \"he said \"\"hi\"\"\"", {"p", "he said \"hi\""}},
                    SplitCase{"p ;ls $(x) `y`", {"p", ";ls", "$(x)", "`y`"}},
                    SplitCase{"   ", {}}));

class ProcessTest : public xrfs_test::FreshHostTest {};

TEST_F(ProcessTest, ArgumentsReachTheProgramWithoutAShell) {
  // process.path lists the folders searched for a program named without a folder.
  winsim::host_setting_set("process.path", "/usr/bin;/bin");
  // test(1) succeeds only when it gets exactly these arguments.
  winsim::Process* p = winsim::process_start("test \"a b\" = \"a b\"", false);
  ASSERT_NE(p, nullptr) << GetLastError();
  ASSERT_EQ(winsim::process_wait(p, 10000), 0u);
  DWORD code = 99;
  ASSERT_TRUE(winsim::process_exit_code(p, &code));
  EXPECT_EQ(code, 0u);
  winsim::process_close(p);
  // Through a shell, ;true would start a second command; here test compares x with the text ;true
  // and exits 1.
  p = winsim::process_start("test x = \";true\"", false);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(winsim::process_wait(p, 10000), 0u);
  ASSERT_TRUE(winsim::process_exit_code(p, &code));
  EXPECT_EQ(code, 1u);
  winsim::process_close(p);
  EXPECT_EQ(winsim::process_start("no-such-program-here", false), nullptr);
  EXPECT_EQ(GetLastError(), 2u);
  char dir[64];
  // 19 is the length of C:\WINDOWS\system32 without its zero.
  EXPECT_EQ(GetSystemDirectoryA(dir, sizeof dir), 19u);
  EXPECT_STREQ(dir, "C:\\WINDOWS\\system32");
}

// A relative host folder is the one it named when first used, whatever the
// current folder becomes, for this process and for the programs it starts
// from another folder (the counter tools started from the bin folder).
TEST_F(ProcessTest, ARelativeHostFolderStaysTheSameForTheProcessAndItsChildren) {
  const std::string base = host() + "-rel";
  std::filesystem::create_directories(base + "/elsewhere");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // host_dir resolves the relative XRFS_HOST_DIR against the working folder at its first use after
  // the reset, here base.
  ASSERT_EQ(chdir(base.c_str()), 0);
  setenv("XRFS_HOST_DIR", "relative-host", 1);
  winsim::host_dir_reset_for_tests();
  const std::string expected = base + "/relative-host";
  EXPECT_EQ(winsim::host_dir(), expected);
  ASSERT_EQ(chdir("elsewhere"), 0);
  EXPECT_EQ(winsim::host_dir(), expected);
  EXPECT_EQ(winsim::host_path("C:\\x"), expected + "/drives/c/x");
  // The child compares its own XRFS_HOST_DIR with the absolute path and exits 0 only on a match,
  // so it must receive the resolved folder.
  const std::string line = "/bin/sh -c \"test \\\"$XRFS_HOST_DIR\\\" = '" + expected + "'\"";
  winsim::Process* p = winsim::process_start(line.c_str(), false);
  // The working folder is restored before any assertion can return from the test.
  EXPECT_EQ(chdir(saved), 0);
  ASSERT_NE(p, nullptr) << GetLastError();
  ASSERT_EQ(winsim::process_wait(p, 10000), 0u);
  DWORD code = 99;
  ASSERT_TRUE(winsim::process_exit_code(p, &code));
  EXPECT_EQ(code, 0u) << "the child got another host folder";
  winsim::process_close(p);
}

// A child closed while it still runs (a wait that timed out) is ended and
// reaped before the close returns: it neither runs on behind its caller nor
// leaves an entry in the process table.
TEST_F(ProcessTest, AChildClosedWhileRunningIsEndedAndReapedByTheClose) {
  winsim::host_setting_set("process.path", "/usr/bin;/bin");
  winsim::Process* p = winsim::process_start("sleep 30", false);
  ASSERT_NE(p, nullptr) << GetLastError();
  // A wait of 0 on a running child returns WAIT_TIMEOUT at once.
  EXPECT_EQ(winsim::process_wait(p, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  const pid_t pid = winsim::process_id(p);
  // The start ticks are read while the child runs, and process_alive is later asked about that pid
  // with those ticks.
  const uint64_t started = winsim::process_start_ticks(pid);
  ASSERT_NE(started, 0u);
  winsim::process_close(p);
  EXPECT_FALSE(winsim::process_alive(pid, started)) << "the closed child runs on";
  // Reaped: no zombie of it is left (a zombie still answers the signal 0).
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A forked copy of the caller that closes its copy of a Process has no
// child to end: the child of the process that started it runs on.
TEST_F(ProcessTest, AForkedCopyClosingTheProcessLeavesTheChildAlone) {
  winsim::host_setting_set("process.path", "/usr/bin;/bin");
  winsim::Process* p = winsim::process_start("sleep 30", false);
  ASSERT_NE(p, nullptr) << GetLastError();
  const pid_t pid = winsim::process_id(p);
  const uint64_t started = winsim::process_start_ticks(pid);
  // The forked copy closes its copy of p and leaves through _exit, so no test teardown or exit
  // handlers run in it.
  const pid_t copy = fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    winsim::process_close(p);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  // The child still runs after the copy's close, and the parent's own close below still ends it.
  EXPECT_TRUE(winsim::process_alive(pid, started)) << "a forked copy ended its parent's child";
  EXPECT_EQ(winsim::process_wait(p, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  winsim::process_close(p);
  EXPECT_FALSE(winsim::process_alive(pid, started));
}

}  // namespace
