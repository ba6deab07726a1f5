// The service control manager stand-in: its error numbers and run states.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fresh_host.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/registry.h"
#include "winsim/services.h"
#include "winsim/sleep.h"
#include "winsim/status.h"
#include "winsim/vclock.h"
#include "winsim/xrfsdev.h"

namespace {

// Each test gets a fresh host, virtual sleep and the two program files the services name, since a
// service whose program file is missing cannot start.
class ScmTest : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    winsim::sleep_set_virtual(true);
    std::string dir = winsim::host_path("C:\\bin");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/svc.exe") << "x";
    std::filesystem::create_directories(winsim::host_path("C:\\WINDOWS\\system32\\drivers"));
    std::ofstream(winsim::host_path("C:\\WINDOWS\\system32\\drivers\\xrfs.sys")) << "x";
    m_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    if (m_) CloseServiceHandle(m_);
    winsim::sleep_set_virtual(false);
    FreshHostTest::TearDown();
  }
  // Creates a service with display name Display and password secret; the error-number test checks
  // that the password never reaches the registry.
  SC_HANDLE create(const char* name, DWORD type = SERVICE_WIN32_OWN_PROCESS,
                   const char* path = "C:\\bin\\svc.exe", DWORD start = SERVICE_AUTO_START) {
    return CreateServiceA(m_, name, "Display", SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL,
                          path, nullptr, nullptr, nullptr, nullptr, "secret");
  }
  // Returns the current state, recording a test failure if the query fails.
  static DWORD state(SC_HANDLE s) {
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(s, &st));
    return st.dwCurrentState;
  }
  // Tells whether the named key exists under the services key, closing it again.
  static bool has_key(const std::string& name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(winsim::SERVICES_KEY) + "\\" + name).c_str(),
                      0, KEY_READ, &k) != 0)
      return false;
    RegCloseKey(k);
    return true;
  }
  SC_HANDLE m_ = nullptr;
};

TEST_F(ScmTest, ErrorNumbersOfTheRealCalls) {
  EXPECT_EQ(OpenServiceA(m_, "missing", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), 1060u);
  // Empty names and names with either slash or a tab are refused with ERROR_INVALID_NAME (123).
  for (const char* bad : {"", "a\\b", "a/b", "tab\there"}) {
    EXPECT_EQ(create(bad), nullptr) << bad;
    EXPECT_EQ(GetLastError(), 123u) << bad;
  }
  SC_HANDLE s = create("svc1");
  ASSERT_NE(s, nullptr);
  // Names compare without case, so SVC1 collides with svc1: ERROR_SERVICE_EXISTS (1073).
  EXPECT_EQ(create("SVC1"), nullptr);
  EXPECT_EQ(GetLastError(), 1073u);
  SERVICE_STATUS st;
  // A stopped service takes no stop: ERROR_SERVICE_NOT_ACTIVE (1062); a second start gives
  // ERROR_SERVICE_ALREADY_RUNNING (1056).
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), 1062u);
  ASSERT_TRUE(StartServiceA(s, 0, nullptr));
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), 1056u);
  // Disabling a running service leaves it running; only the next start fails, with
  // ERROR_SERVICE_DISABLED (1058).
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), 1058u);
  CloseServiceHandle(s);
  // The password is never kept.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\svc1", 0,
                          KEY_READ, &k), 0);
  DWORD values = 0;
  RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                   nullptr, nullptr, nullptr);
  // Each value's data must fit the 512-byte buffer for the enumeration to succeed.
  for (DWORD i = 0; i < values; ++i) {
    char name[64], data[512];
    DWORD nl = sizeof name, dl = sizeof data, type = 0;
    ASSERT_EQ(RegEnumValueA(k, i, name, &nl, nullptr, &type, reinterpret_cast<BYTE*>(data), &dl), 0);
    EXPECT_EQ(std::string(data, dl).find("secret"), std::string::npos) << name;
  }
  RegCloseKey(k);
}

TEST_F(ScmTest, PendingStatesFollowTheVirtualClock) {
  winsim::ServiceBehavior b;
  b.start_ms = 1000;
  b.stop_ms = 2000;
  // The behaviour is registered by name before the service exists and applies once it is created.
  ASSERT_EQ(winsim::service_set_behavior("slow", b), 0);
  SC_HANDLE s = create("slow");
  ASSERT_TRUE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(state(s), SERVICE_START_PENDING);
  SERVICE_STATUS st;
  // While start is pending a stop is refused with ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061).
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), 1061u);
  // With sleep virtual, Sleep moves the virtual clock by the full start time without real waiting.
  Sleep(1000);
  EXPECT_EQ(state(s), SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  // Advancing the clock directly has the same effect as Sleep.
  winsim::vclock_advance(2000);
  EXPECT_EQ(state(s), SERVICE_STOPPED);
  CloseServiceHandle(s);
}

TEST_F(ScmTest, DeletedServiceGoesWithItsLastHandleAndKeepsSubkeys) {
  SC_HANDLE s = create("svc2");
  SC_HANDLE other = OpenServiceA(m_, "svc2", SERVICE_QUERY_STATUS);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "System\\CurrentControlSet\\Services\\svc2\\Parameters\\Keep", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegCloseKey(k);
  // DeleteService only marks the service; another delete, a create of the same name and a start
  // then fail with ERROR_SERVICE_MARKED_FOR_DELETE (1072).
  ASSERT_TRUE(DeleteService(s));
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), 1072u);
  EXPECT_EQ(create("svc2"), nullptr);
  EXPECT_EQ(GetLastError(), 1072u);
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), 1072u);
  CloseServiceHandle(s);
  // The mark stands while other is still open; the service goes with its last handle, after which
  // opening gives 1060.
  EXPECT_TRUE(winsim::service_marked_for_delete("svc2"));
  CloseServiceHandle(other);
  EXPECT_EQ(OpenServiceA(m_, "svc2", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), 1060u);
  // The service goes, but the subkey it had stays in the registry.
  EXPECT_TRUE(has_key("svc2\\Parameters\\Keep"));
  // A service without subkeys leaves no key.
  s = create("svc3");
  ASSERT_TRUE(DeleteService(s));
  CloseServiceHandle(s);
  EXPECT_FALSE(has_key("svc3"));
}

TEST_F(ScmTest, LoadedFileSystemDriverRefusesToStopUntilShutDown) {
  SC_HANDLE s = create("xrfs", SERVICE_FILE_SYSTEM_DRIVER, "C:\\WINDOWS\\system32\\drivers\\xrfs.sys");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartServiceA(s, 0, nullptr));
  SERVICE_STATUS st;
  // A running file-system driver refuses stop with ERROR_INVALID_SERVICE_CONTROL (1052) until the
  // shutdown control ends its device.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), 1052u);
  winsim::DrvHandle h = winsim::drv_open("\\\\.\\xrfs", 0, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(winsim::drv_io_control(h, winsim::IOCTL_XRFS_SHUTDOWN, nullptr, 0, nullptr, 0, nullptr));
  winsim::drv_close(h);
  // After shutdown the device is gone, so opening it fails with 2, and then the stop succeeds.
  EXPECT_EQ(winsim::drv_open("\\\\.\\xrfs", 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  // Started again, the driver serves again.
  ASSERT_TRUE(StartServiceA(s, 0, nullptr));
  h = winsim::drv_open("\\\\.\\xrfs", 0, 0);
  EXPECT_NE(h, nullptr);
  winsim::drv_close(h);
  CloseServiceHandle(s);
}

TEST_F(ScmTest, MissingProgramAndRebootStopsEverything) {
  SC_HANDLE s = create("noprog", SERVICE_WIN32_OWN_PROCESS, "C:\\bin\\gone.exe");
  // A program file that does not exist fails the start with 2.
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), 2u);
  CloseServiceHandle(s);
  s = create("run");
  ASSERT_TRUE(StartServiceA(s, 0, nullptr));
  // A host reboot stops every running service.
  ASSERT_EQ(winsim::host_reboot(), 0);
  EXPECT_EQ(state(s), SERVICE_STOPPED);
  // An unquoted path with blanks finds its program.
  std::filesystem::create_directories(winsim::host_path("C:\\Program Files\\P\\bin"));
  std::ofstream(winsim::host_path("C:\\Program Files\\P\\bin\\pm.exe")) << "x";
  SC_HANDLE spaced = create("spaced", SERVICE_WIN32_OWN_PROCESS, "C:\\Program Files\\P\\bin\\pm.exe");
  EXPECT_TRUE(StartServiceA(spaced, 0, nullptr)) << GetLastError();
  CloseServiceHandle(spaced);
  CloseServiceHandle(s);
}

TEST_F(ScmTest, ConfigurationReadsBack) {
  SC_HANDLE s = create("cfg");
  DWORD needed = 0;
  // The call with no buffer fails with ERROR_INSUFFICIENT_BUFFER (122) and reports the size the
  // next call needs.
  EXPECT_FALSE(QueryServiceConfigA(s, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), 122u);
  std::vector<char> buf(needed);
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigA(s, c, needed, &needed));
  EXPECT_EQ(c->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c->dwStartType, SERVICE_AUTO_START);
  EXPECT_STREQ(c->lpBinaryPathName, "C:\\bin\\svc.exe");
  EXPECT_STREQ(c->lpDisplayName, "Display");
  // A service created without an account runs as LocalSystem.
  EXPECT_STREQ(c->lpServiceStartName, "LocalSystem");
  // An empty display name leaves it as it was.
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, "", ""));
  ASSERT_TRUE(QueryServiceConfigA(s, c, needed, &needed));
  EXPECT_STREQ(c->lpDisplayName, "Display");
  EXPECT_EQ(c->dwStartType, SERVICE_DEMAND_START);
  CloseServiceHandle(s);
  // A closed handle is rejected with ERROR_INVALID_HANDLE (6).
  EXPECT_FALSE(QueryServiceStatus(s, nullptr));
  EXPECT_EQ(GetLastError(), 6u);
}

}  // namespace
