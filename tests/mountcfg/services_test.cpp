// Services, drivers and performance registration against the stand-in
// service manager, driver devices and counter tools.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "common/startup/root.h"
#include "mountcfg/mount.h"
#include "mountcfg/services.h"
#include "support/test_env.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/vclock.h"
#include "winsim/volumes.h"

namespace {

using client_test::ClientTest;

// Registry path prefix of the service keys; the tests append a service name, and sometimes
// "\\Performance", to check which keys the calls left behind.
const std::string kServices = "System\\CurrentControlSet\\Services\\";

class ServicesTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    brand_load();
    winsim::host_setting_set("process.path", COUNTERTOOLS_DIR);
    // The installation root is shared by the whole binary.
    for (const char* f : {"fsm.exe", "fsmpm.exe", "xrperf.ini", "xrpxperf.ini"})
      std::filesystem::remove(host(xrfs_test::install_root() + "\\bin\\" + f));
  }
  void TearDown() override {
    // A test that shortens the command time-out would otherwise leave it in force for the tests
    // that run after it; this puts back the 0 setting the other tests run with.
    RunCommandSetTimeoutForTests(0);
    ClientTest::TearDown();
  }
  // Uses EXPECT rather than ASSERT, so a failed query marks the test failed, shows the returned
  // message, and still hands back the struct to the caller.
  static WinSvcStatus status(const char* name) {
    WinSvcStatus st;
    char msg[256];
    EXPECT_EQ(HyfsWinSvcStatus(name, &st, msg, sizeof msg), 0) << msg;
    return st;
  }
  static void server_program() { write_file(xrfs_test::install_root() + "\\bin\\fsm.exe", "fsm"); }
  static void port_mapper_program() {
    write_file(xrfs_test::install_root() + "\\bin\\fsmpm.exe", "fsmpm");
  }
  // Which of the two driver files exist decides which driver services a start creates: with no
  // client driver file, xrfs stays uncreated and no proxy counters are registered.
  static void driver_files(bool client, bool filter) {
    if (client) write_file("C:\\WINDOWS\\system32\\drivers\\xrfs.sys", "x");
    if (filter) write_file("C:\\WINDOWS\\system32\\drivers\\xrfsfilter.sys", "x");
  }
  // Each counter file names its counter driver under [info]; the client file is the one behind the
  // 'lodctr xrperf.ini' command whose failure the missing-file test checks.
  static void counter_files() {
    write_file(xrfs_test::install_root() + "\\bin\\xrperf.ini",
               "[info]\ndrivername=xrfs\n[text]\nOBJ_009_NAME=Client\nC1_009_NAME=Reads\n");
    write_file(xrfs_test::install_root() + "\\bin\\xrpxperf.ini",
               "[info]\ndrivername=xrpxperf\n[text]\nOBJ_009_NAME=Proxy\n");
  }
  // Out-parameters shared by most calls: msg_ receives the error text (empty on quiet success) and
  // reboot_ is set to 1 when a service or driver could not be stopped.
  char msg_[1024] = {};
  int reboot_ = 0;
};

// A service that was never created reports code 1 with "Disabled" and start code 3, and stopping
// and deleting it counts as success with no text and no reboot.
TEST_F(ServicesTest, NotInstalledServiceShowsDisabledAndStopsQuietly) {
  WinSvcStatus st = status("XrfsPM");
  EXPECT_EQ(st.state_code, 1u);
  EXPECT_STREQ(st.state_text, "Disabled");
  EXPECT_EQ(st.start_code, 3u);
  EXPECT_EQ(HyfsWinSvcStopOne("XrfsPM", WINSVC_STOP | WINSVC_DELETE, &reboot_, msg_, sizeof msg_), 0);
  EXPECT_STREQ(msg_, "");
  EXPECT_EQ(reboot_, 0);
}

TEST_F(ServicesTest, StartAllOnAServerWithoutClientDriver) {
  server_program();
  port_mapper_program();
  driver_files(false, true);
  ASSERT_EQ(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(status("xrfs").state_code, 1u);  // not created
  EXPECT_FALSE(key_exists(kServices + "xrpxperf\\Performance"));  // no counters
  WinSvcStatus filter = status("xrfsfilter");
  EXPECT_EQ(filter.state_code, 5u);
  EXPECT_EQ(filter.kind, 1u);
  EXPECT_STREQ(filter.group, "File System");
  EXPECT_EQ(filter.display, std::string(BrandName) + " Filter");
  WinSvcStatus pm = status("XrfsPM");
  EXPECT_EQ(pm.state_code, 5u);
  EXPECT_STREQ(pm.start_text, "Auto Start");
  EXPECT_STREQ(pm.group, "ExtendedBase");
  EXPECT_EQ(pm.kind, 2u);
  EXPECT_EQ(pm.display, std::string(BrandName) + "  fsmpm");
  EXPECT_EQ(pm.path, "\"" + xrfs_test::install_root() + "\\bin\\fsmpm.exe\"");
  // Restarted 5000 ms after a failure.
  auto values = values_of(kServices + "XrfsPM");
  // FailureActions is read as raw bytes: byte 20 holds the action, and bytes 24 and 25 hold the
  // low part of the delay, little-endian; 5000 is 0x1388, so byte 24 is 0x88 and byte 25 is 0x13.
  ASSERT_EQ(values["FailureActions"].data.size(), 28u);
  EXPECT_EQ(values["FailureActions"].data[20], 1);  // restart
  EXPECT_EQ(values["FailureActions"].data[24] | values["FailureActions"].data[25] << 8, 5000);
  // Starting again finds everything running.
  EXPECT_EQ(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0) << msg_;
}

TEST_F(ServicesTest, StartAllWithClientDriverRegistersTheCounters) {
  driver_files(true, true);
  port_mapper_program();
  counter_files();
  ASSERT_EQ(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0) << msg_;
  WinSvcStatus client = status("xrfs");
  EXPECT_EQ(client.state_code, 5u);
  EXPECT_EQ(client.display, std::string(BrandName) + "Client");
  auto perf = values_of(kServices + "xrpxperf\\Performance");
  EXPECT_EQ(perf["Library"].text(), "xrpxperf.dll");
  EXPECT_EQ(perf["Open"].text(), "OpenPxPerf");
  EXPECT_EQ(perf["Collect"].text(), "CollectPxPerf");
  EXPECT_EQ(perf["Close"].text(), "ClosePxPerf");
  // Only checks that the counter number was assigned, not its value.
  EXPECT_NE(perf["First Counter"].dword(), 0xDEADBEEFu);
  WinSvcStatus proxy = status("SWS_SVCNM_XRFSPXPERF");
  EXPECT_STREQ(proxy.state_text, "Running");
  EXPECT_STREQ(proxy.start_text, "System Start");
  EXPECT_STREQ(proxy.display, "LAN Client Perfmon");
  EXPECT_STREQ(proxy.account, "SWS_SVCNM_XRFSPXPERF");
  EXPECT_EQ(status("SWS_SVCNM_XRFSPERF").state_code, 5u);

  // Removal runs unlodctr and drops the keys; a second removal finds nothing
  // registered (1010) or no key (2), which is success without text.
  ASSERT_EQ(PerfCountersRemove(PERF_CLIENT | PERF_PROXY, msg_, sizeof msg_), 0) << msg_;
  EXPECT_FALSE(key_exists(kServices + "xrpxperf"));
  EXPECT_FALSE(key_exists(kServices + "Xrfs\\Performance"));
  EXPECT_STREQ(status("SWS_SVCNM_XRFSPXPERF").state_text, "Stopped");
  // Registers the proxy again so that the removal after it starts from a registered state; that
  // removal must succeed and leave msg_ empty.
  ASSERT_EQ(PerfCountersRegister(PERF_PROXY, msg_, sizeof msg_), 0);
  EXPECT_EQ(PerfCountersRemove(PERF_PROXY, msg_, sizeof msg_), 0);
  EXPECT_STREQ(msg_, "");
}

TEST_F(ServicesTest, MissingCounterFileFailsTheStart) {
  driver_files(true, false);
  // Only the client driver file is written and no counter files, so loading the client counters
  // fails; the message chains the command error, the perfmon error and the start failure, and xrfs
  // is left uncreated.
  ASSERT_NE(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0);
  EXPECT_EQ(std::string(msg_),
            "Command returned error: 'lodctr xrperf.ini'"
            "\nError installing Windows Registry entries\nfor Performance Monitoring (perfmon).\n"
            "\nFailed to start Windows Services (HyfsWinSvcStartAll)");
  EXPECT_EQ(status("xrfs").state_code, 1u);
}

TEST_F(ServicesTest, CommandTimeOutAndExitCodes) {
  // A 100 ms time-out against a tool made to hang for 600 ms; the call returns 258 with the
  // time-out message.
  RunCommandSetTimeoutForTests(100);
  winsim::host_setting_set("lodctr.hang_ms", "600");
  EXPECT_EQ(RunCommand("lodctr x.ini", 0, msg_, sizeof msg_), 258);
  EXPECT_STREQ(msg_, "Command timed out: 'lodctr x.ini'");
  // The timed-out tool was ended before the call returned: it never gets
  // as far as recording its call, now or later.
  const char* perflib_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
  winsim::host_setting_set("lodctr.hang_ms", "0");
  // The hang is cleared and the test waits 700 ms, longer than the 600 ms hang, so a tool still
  // alive would have recorded "x.ini" by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_NE(values_of(perflib_key)["Lodctr Arguments"].text(), "x.ini");
  RunCommandSetTimeoutForTests(0);
  // Full 32-bit exit codes come back.
  winsim::host_setting_set("lodctr.exit_code", "70000");
  // 70000 is above 65535, so a code cut to 16 bits would not match; the quoted argument "a b.ini"
  // is recorded without its quotes.
  EXPECT_EQ(RunCommand("lodctr \"a b.ini\"", 0, msg_, sizeof msg_), 70000);
  EXPECT_STREQ(msg_, "Command returned error: 'lodctr \"a b.ini\"'");
  EXPECT_EQ(values_of(perflib_key)["Lodctr Arguments"].text(), "a b.ini");
  // A program that cannot be started returns 2 with a process-creation message rather than a
  // command error.
  EXPECT_EQ(RunCommand("nosuchtool", 0, msg_, sizeof msg_), 2);
  EXPECT_STREQ(msg_, "Error creating process: 'nosuchtool'");
}

TEST_F(ServicesTest, StartOfPendingAndRunningServices) {
  port_mapper_program();
  winsim::ServiceBehavior slow;
  // With a 60000 ms start, the first call returns 0 with the service at code 6 and a repeated
  // start returns 170 ("already pending"); advancing the virtual clock by 60000 ms lets the third
  // call succeed.
  slow.start_ms = 60000;  // longer than the settle waits
  winsim::service_set_behavior("XrfsPM", slow);
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  std::string program = xrfs_test::install_root() + "\\bin\\fsmpm.exe";
  ASSERT_EQ(HyfsWinSvcStart(m, "XrfsPM", program.c_str(), "PM", 0x12, &reboot_, msg_, sizeof msg_), 0);
  EXPECT_EQ(status("XrfsPM").state_code, 6u);
  EXPECT_EQ(HyfsWinSvcStart(m, "XrfsPM", program.c_str(), "PM", 0x12, &reboot_, msg_, sizeof msg_), 170);
  EXPECT_STREQ(msg_, "Error starting Windows Service 'XrfsPM'.\n\nAn operation is already pending.");
  winsim::vclock_advance(60000);
  EXPECT_EQ(HyfsWinSvcStart(m, "XrfsPM", program.c_str(), "PM", 0x12, &reboot_, msg_, sizeof msg_), 0);
  CloseServiceHandle(m);
}

TEST_F(ServicesTest, ServiceThatDoesNotStopAsksForAReboot) {
  port_mapper_program();
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  std::string program = xrfs_test::install_root() + "\\bin\\fsmpm.exe";
  ASSERT_EQ(HyfsWinSvcStart(m, "XrfsPM", program.c_str(), "PM", 0x12, &reboot_, msg_, sizeof msg_), 0);
  winsim::ServiceBehavior stuck;
  // A stop time of -1 means the service never reaches the stopped state, so the stop returns 1061,
  // sets reboot_ to 1, and reports that the service didn't stop.
  stuck.stop_ms = -1;
  winsim::service_set_behavior("XrfsPM", stuck);
  EXPECT_EQ(HyfsWinSvcStop(m, "XrfsPM", WINSVC_STOP, &reboot_, msg_, sizeof msg_), 1061);
  EXPECT_EQ(reboot_, 1);
  EXPECT_STREQ(msg_, "Error while stopping or \nremoving Windows Service 'XrfsPM'.\n\nWindows Service didn't stop.");
  CloseServiceHandle(m);
}

TEST_F(ServicesTest, StopAllStopsOnlyWhatTheFlagsSay) {
  driver_files(true, true);
  port_mapper_program();
  counter_files();
  ASSERT_EQ(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0) << msg_;
  // Stop alone leaves the drivers running.
  ASSERT_EQ(HyfsWinSvcStopAll(&reboot_, WINSVC_STOP, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(status("XrfsPM").state_code, 8u);
  EXPECT_EQ(status("xrfs").state_code, 5u);
  EXPECT_EQ(status("xrfsfilter").state_code, 5u);
  // With the drivers: file systems unmounted, drivers shut down and stopped.
  configure("fs1", "E:");
  char err[256];
  ASSERT_EQ(FsMountByName("fs1", err, sizeof err), 0) << err;
  ASSERT_EQ(HyfsWinSvcStopAll(&reboot_, WINSVC_STOP | WINSVC_DRIVERS, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(reboot_, 0);
  EXPECT_EQ(status("xrfs").state_code, 8u);
  EXPECT_EQ(status("xrfsfilter").state_code, 8u);
  char v[272];
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("E:\\", v, sizeof v));
  // Drivers not loaded: the shutdown finds no device, which is success.
  EXPECT_EQ(HyfsWinSvcStopAll(&reboot_, 9, msg_, sizeof msg_), 0) << msg_;
}

TEST_F(ServicesTest, DriverRefusingShutdownKeepsRunningAndAsksForAReboot) {
  driver_files(true, true);
  port_mapper_program();
  counter_files();
  ASSERT_EQ(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0) << msg_;
  // The client driver rejects its shutdown with error 87 (0x57 in the message); the stop-all
  // returns 1 and asks for a reboot, while the port mapper has already stopped and xrfs remains at
  // 5.
  winsim::xrfs_set_shutdown_error("xrfs", 87);
  EXPECT_EQ(HyfsWinSvcStopAll(&reboot_, 9, msg_, sizeof msg_), 1);
  EXPECT_EQ(reboot_, 1);
  EXPECT_EQ(status("XrfsPM").state_code, 8u);
  EXPECT_EQ(status("xrfs").state_code, 5u);
  EXPECT_EQ(std::string(msg_),
            "Could not shut down file system Client driver.\nError 87/0x57 _HyfsDriversStop):\n"
            "Failed to stop or remove Windows Services");
}

TEST_F(ServicesTest, DeleteRemovesServicesButKeepsTheMountStore) {
  driver_files(true, true);
  port_mapper_program();
  counter_files();
  ASSERT_EQ(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0) << msg_;
  configure("fs1", "E:");
  // All four flags together remove the three services and the proxy counter key, but the fs1 entry
  // under FSTAB_KEY stays.
  int flags = WINSVC_STOP | WINSVC_DRIVERS | WINSVC_DISABLE | WINSVC_DELETE;
  ASSERT_EQ(HyfsWinSvcStopAll(&reboot_, flags, msg_, sizeof msg_), 0) << msg_;
  for (const char* s : {"xrfs", "xrfsfilter", "XrfsPM"}) EXPECT_EQ(status(s).state_code, 1u) << s;
  EXPECT_FALSE(key_exists(kServices + "XrfsPM"));
  EXPECT_FALSE(key_exists(kServices + "xrpxperf"));
  EXPECT_EQ(subkeys_of(FSTAB_KEY).size(), 1u);
}

TEST_F(ServicesTest, DriverCreationRefusedNeedsAReinstall) {
  // When the service manager refuses to create a driver service, the create returns 1052 with a
  // message asking for a reinstall.
  winsim::service_refuse_driver_create(true);
  EXPECT_EQ(HyfsWinSvcCreate("xrfs", "C:\\WINDOWS\\system32\\drivers\\xrfs.sys", "X",
                             WINSVC_FS_DRIVER, &reboot_, msg_, sizeof msg_),
            1052);
  EXPECT_STREQ(msg_,
               "Error creating Windows Service 'xrfs'.\n\nA reinstall is required to create\n"
               "Windows Services for File System Drivers");
}

// Unquoted, a root with blanks would let the service manager start
// "C:\Program.exe" in the port mapper's place: the path is stored quoted,
// also over the path of a service made earlier.
TEST_F(ServicesTest, PortMapperPathIsQuoted) {
  struct RootGuard {
    // The default member initializer captures the old XRFSROOT before the constructor changes it,
    // and the destructor restores it, so later tests keep the shared root.
    std::string saved = getenv("XRFSROOT") ? getenv("XRFSROOT") : "";
    RootGuard() {
      setenv("XRFSROOT", "C:\\Program Files\\Halcyra", 1);
      // The reset follows each setenv so that the calls after it use the changed root.
      install_root_reset_for_tests();
    }
    ~RootGuard() {
      setenv("XRFSROOT", saved.c_str(), 1);
      install_root_reset_for_tests();
    }
  } root;
  const std::string program = "C:\\Program Files\\Halcyra\\bin\\fsmpm.exe";
  write_file("C:\\Program Files\\Halcyra\\bin\\fsm.exe", "fsm");
  write_file(program, "fsmpm");
  ASSERT_EQ(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0) << msg_;
  WinSvcStatus pm = status("XrfsPM");
  EXPECT_EQ(pm.path, "\"" + program + "\"");
  EXPECT_EQ(pm.state_code, 5u);

  // A port mapper service made earlier (by an earlier version, unquoted, or
  // under an installation root since moved, whose old program is still
  // there) runs the program of the root in force after the next start.
  write_file("C:\\Old Halcyra\\bin\\fsmpm.exe", "old fsmpm");
  // There are three earlier paths: the current program quoted, the old program quoted, and the old
  // program unquoted. Each round deletes the service, recreates it by hand with that path, and
  // expects the next start-all to store the current program quoted.
  for (const std::string earlier :
       {program, std::string("\"C:\\Old Halcyra\\bin\\fsmpm.exe\""),
        std::string("C:\\Old Halcyra\\bin\\fsmpm.exe")}) {
    SCOPED_TRACE(earlier);
    ASSERT_EQ(
        HyfsWinSvcStopOne("XrfsPM", WINSVC_STOP | WINSVC_DELETE, &reboot_, msg_, sizeof msg_), 0)
        << msg_;
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE old = CreateServiceA(m, "XrfsPM", "PM", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                   SERVICE_ERROR_NORMAL, earlier.c_str(), "ExtendedBase", nullptr,
                                   nullptr, nullptr, nullptr);
    ASSERT_NE(old, nullptr) << GetLastError();
    CloseServiceHandle(old);
    CloseServiceHandle(m);
    ASSERT_EQ(HyfsWinSvcStartAll(&reboot_, msg_, sizeof msg_), 0) << msg_;
    pm = status("XrfsPM");
    EXPECT_EQ(pm.path, "\"" + program + "\"");
    EXPECT_EQ(pm.state_code, 5u);
  }
}

TEST_F(ServicesTest, MissingBinFolderIsNamedInBackslashForm) {
  struct RootGuard {
    std::string saved = getenv("XRFSROOT") ? getenv("XRFSROOT") : "";
    explicit RootGuard(const std::string& root) {
      setenv("XRFSROOT", root.c_str(), 1);
      install_root_reset_for_tests();
    }
    ~RootGuard() {
      setenv("XRFSROOT", saved.c_str(), 1);
      install_root_reset_for_tests();
    }
  };
  // A root that does not exist under the shared install root; the error must name its bin folder
  // in backslash form, as given by winsim::backslashed.
  const std::string root = host(xrfs_test::install_root()) + "/no-such-root";
  RootGuard guard(root);
  EXPECT_NE(PerfCountersInstall(PERF_CLIENT, msg_, sizeof msg_), 0);
  EXPECT_EQ(std::string(msg_),
            "Couldn't change to directory: " + winsim::backslashed(root) + "\\bin\n" +
                "\nError installing Windows Registry entries\nfor Performance Monitoring "
                "(perfmon).\n");
}

TEST_F(ServicesTest, PseudoServiceNamesOnly) {
  WinSvcStatus st;
  // The perf status accepts only the pseudo-service names, so "xrfs" returns 13 with this message;
  // a name containing a backslash makes the plain status return 123.
  EXPECT_EQ(HyfsWinSvcPerfStatus("xrfs", &st, msg_, sizeof msg_), 13);
  EXPECT_STREQ(msg_, "Internal Error - Invalid Service Name");
  EXPECT_EQ(HyfsWinSvcStatus("bad\\name", &st, msg_, sizeof msg_), 123);
}

}  // namespace
