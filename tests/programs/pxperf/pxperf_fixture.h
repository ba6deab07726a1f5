// The proxy performance extension's test bed: the client driver stand-in
// serving "\\.\xrfs" with a set of cards, the Performance key with its
// indexes, an empty event log, and a collection helper that offers a buffer
// pre-filled with a marker byte, so bytes the extension must not write stay
// visible.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pxperf.h"
#include "winsim/errors.h"
#include "winsim/eventlog.h"
#include "winsim/registry.h"
#include "winsim/services.h"
#include "winsim/status.h"
#include "winsim/xrfsdev.h"

namespace pxperf_test {

constexpr uint32_t kFirstCounter = 238;
constexpr uint32_t kFirstHelp = 239;
constexpr uint8_t kFill = 0xCC;

inline uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b.at(off)) | static_cast<uint32_t>(b.at(off + 1)) << 8 |
         static_cast<uint32_t>(b.at(off + 2)) << 16 | static_cast<uint32_t>(b.at(off + 3)) << 24;
}
inline uint16_t le16(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b.at(off) | b.at(off + 1) << 8);
}

// A card whose counter c is base + c.
inline winsim::ProxyNic nic(const std::string& name, uint32_t base) {
  winsim::ProxyNic n;
  n.name = name;
  for (int c = 0; c < 15; ++c) n.counters[c] = base + static_cast<uint32_t>(c);
  return n;
}

inline void set_dword(const char* key_name, const char* value, DWORD v) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void set_value(const char* key_name, const char* value, DWORD type, const char* bytes,
                      DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, value, 0, type, reinterpret_cast<const BYTE*>(bytes), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void delete_value(const char* key_name, const char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueA(key, value);
  RegCloseKey(key);
}

// One call of CollectPxPerf.
struct Collected {
  DWORD status = 0;
  DWORD bytes = 0;
  DWORD objects = 0;
  size_t advance = 0;
  std::vector<uint8_t> buffer;  // the whole buffer offered, fill bytes included
};

inline Collected collect(const char16_t* query, DWORD room = 64 * 1024) {
  Collected c;
  c.buffer.assign(room + 16, kFill);  // 16 spare bytes show writes past the room
  void* data = c.buffer.data();
  c.bytes = room;
  c.objects = 77;
  std::u16string q = query ? query : u"";
  c.status = CollectPxPerf(query ? q.data() : nullptr, &data, &c.bytes, &c.objects);
  c.advance = static_cast<size_t>(static_cast<uint8_t*>(data) - c.buffer.data());
  return c;
}

// The events the extension reported: (id, status from the 4 data bytes).
inline std::vector<std::pair<DWORD, DWORD>> events() {
  std::vector<std::pair<DWORD, DWORD>> out;
  for (const auto& r : winsim::event_log_read("xrperf")) {
    EXPECT_EQ(r.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(r.data.size(), 4u);
    DWORD status = r.data.size() == 4 ? le32(r.data, 0) : 0;
    out.emplace_back(r.event_id, status);
  }
  return out;
}

// The client driver's service, created once; its run state is set directly.
inline void install_client_driver() {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  SC_HANDLE s = CreateServiceA(m, "xrfs", "xrfs", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               "C:\\WINDOWS\\system32\\drivers\\xrfs.sys", nullptr, nullptr,
                               nullptr, nullptr, nullptr);
  if (s) CloseServiceHandle(s);
  else EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  CloseServiceHandle(m);
}

class PxPerfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pxperf_reset_for_tests();
    ASSERT_EQ(winsim::event_log_clear(), 0);
    winsim::event_log_set_register_error(0);
    install_client_driver();
    ASSERT_EQ(winsim::service_set_state("xrfs", SERVICE_RUNNING), 0);
    set_dword(PXPERF_PERFORMANCE_KEY, "First Counter", kFirstCounter);
    set_dword(PXPERF_PERFORMANCE_KEY, "First Help", kFirstHelp);
    delete_value(PXPERF_PERFLIB_KEY, "EventLogLevel");
    winsim::xrfs_set_proxy_nics({});
    winsim::xrfs_set_proxy_answer_limit(-1);
  }
  void TearDown() override {
    pxperf_reset_for_tests();
    winsim::xrfs_set_proxy_nics({});
    winsim::xrfs_set_proxy_answer_limit(-1);
    EXPECT_EQ(winsim::event_sources_registered(), 0);
  }
};

}  // namespace pxperf_test
