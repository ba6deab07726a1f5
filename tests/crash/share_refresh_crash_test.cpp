// The share refresh of a mount killed before each of its steps
// (step_driver.h): right after the kill every share is defined in the
// server service's store or noted by the refresh, and the next refresh
// leaves every share published with its definition and descriptor, as an
// uninterrupted refresh does, and no note behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mountcfg/ntshares.h"
#include "step_driver.h"
#include "support/fresh_host.h"
#include "support/share_descriptor.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/regtext.h"
#include "winsim/shares.h"

namespace {

constexpr int kShares = 1;

std::vector<BYTE> descriptor() { return xrfs_test::share_descriptor(); }

std::string dump(const std::string& key) {
  std::string out;
  LONG rc = winsim::regtext_dump(key, &out);
  return rc == 0 ? out : "<" + std::to_string(rc) + ">";
}

// A value's data as text ("<none>" when it is absent).
std::string value_of(const char* key, const std::string& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return "<none>";
  DWORD type = 0, size = 0;
  std::string data = "<none>";
  if (RegQueryValueExA(k, name.c_str(), nullptr, &type, nullptr, &size) == 0) {
    data.assign(size, '\0');
    RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    data.resize(size);
    for (char& c : data)
      if (c == '\0') c = '|';
  }
  RegCloseKey(k);
  return data;
}

bool has_value(const char* key, const std::string& name) { return value_of(key, name) != "<none>"; }

class ShareRefreshCrash : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!crash_test::tracing_available(&why)) GTEST_SKIP() << "no tracing: " << why;
    FreshHostTest::SetUp();
  }

  // A share on C: with a descriptor, published.
  static void setup() {
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, winsim::SHARES_KEY);
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, NTSHARES_NOTE_KEY);
    winsim::host_reboot();
    std::vector<BYTE> sd = descriptor();
    for (int i = 0; i < kShares; ++i) {
      std::string path = "C:\\crash\\" + std::to_string(i);
      std::filesystem::create_directories(winsim::host_path(path));
      std::u16string name = winsim::utf16_from_utf8("s" + std::to_string(i));
      std::u16string wpath = winsim::utf16_from_utf8(path);
      std::u16string remark = u"kept";
      SHARE_INFO_502 info{};
      info.shi502_netname = name.data();
      info.shi502_path = wpath.data();
      info.shi502_remark = remark.data();
      info.shi502_permissions = 7;
      info.shi502_max_uses = 3;
      info.shi502_security_descriptor = sd.data();
      ASSERT_EQ(NetShareAdd(nullptr, 502, reinterpret_cast<BYTE*>(&info), nullptr), 0u);
    }
  }

  // Each share as published and as stored (whatever the order of their
  // adds), then the notes.
  static std::string state() {
    std::map<std::string, std::string> shares;
    for (const auto& s : winsim::live_shares()) {
      std::ostringstream out;
      out << s.path << " " << s.remark << " " << s.type << " " << s.permissions << " "
          << s.max_uses << " " << s.level << " " << s.has_security;
      shares[s.name] = out.str();
    }
    std::ostringstream out;
    for (int i = 0; i < kShares; ++i) {
      const std::string name = "s" + std::to_string(i);
      out << name << ": " << (shares.count(name) ? shares[name] : "not published") << "\n  "
          << value_of(winsim::SHARES_KEY, name) << "\n  "
          << value_of(winsim::SHARES_SECURITY_KEY, name) << "\n";
    }
    out << "notes: " << dump(std::string("HKLM\\") + NTSHARES_NOTE_KEY);
    return out.str();
  }
};

TEST_F(ShareRefreshCrash, EveryKillLeavesEachShareDefinedOrNotedAndTheNextRefreshPublishesAll) {
  auto op = [] { return NtSharesRefresh("fs", "C:") == 0; };
  std::string why;
  setup();
  int steps = crash_test::count_steps(op, &why);
  ASSERT_GT(steps, 0) << why;
  RecordProperty("kill points", steps);
  const std::string after = state();
  ASSERT_EQ(winsim::live_shares().size(), static_cast<size_t>(kShares));

  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed before step " + std::to_string(k) + " of " + std::to_string(steps));
    setup();
    ASSERT_TRUE(crash_test::kill_before_step(op, k, &why)) << why;
    for (int i = 0; i < kShares; ++i) {
      const std::string name = "s" + std::to_string(i);
      EXPECT_TRUE(has_value(winsim::SHARES_KEY, name) || has_value(NTSHARES_NOTE_KEY, name))
          << name << " is neither defined nor noted";
    }
    ASSERT_TRUE(crash_test::run_in_child(op, &why)) << why;
    EXPECT_EQ(state(), after);
  }
}

}  // namespace
