// The filter driver's drive list in the registry, and the byte dump.
#include "disks/drivelist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "disk_farm.h"
#include "disks/dump.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

// Each test starts with the filter service's parent key present and the drive list key absent.
// Each ends with the whole service tree gone, so no test sees another's names.
class FilterDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deleting the tree first removes whatever an earlier failed run left behind; the parent is
    // then made fresh so that adds can create the list under it.
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\xrfsfilter");
    HKEY k;
    DWORD disp;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void TearDown() override {
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\xrfsfilter");
  }
  bool list_exists() {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_KEY, 0, KEY_READ, &k) != ERROR_SUCCESS)
      return false;
    RegCloseKey(k);
    return true;
  }
  // Reads the list back as the names of its values. It is a multiset, so a name written twice
  // would show twice rather than merge.
  std::multiset<std::string> names() {
    std::multiset<std::string> out;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_KEY, 0, KEY_READ, &k) != ERROR_SUCCESS)
      return out;
    for (DWORD i = 0;; ++i) {
      char name[256];
      // The type starts at 99, outside the registry types, so a call that leaves it unset cannot
      // pass the REG_NONE check.
      DWORD len = sizeof name, type = 99, size = 0;
      // Enumeration stops at the first failing index, which covers the no-more-items answer as
      // well as any other error.
      if (RegEnumValueA(k, i, name, &len, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
      // A drive is carried by the value's name alone, so every value must be typeless and empty.
      EXPECT_EQ(type, static_cast<DWORD>(REG_NONE));
      EXPECT_EQ(size, 0u);
      out.insert(name);
    }
    RegCloseKey(k);
    return out;
  }
};

TEST_F(FilterDrives, ClearingAMissingListReportsNotFoundAndCreatesNothing) {
  EXPECT_EQ(filter_drives_clear(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(list_exists());
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\xrfsfilter");
  // With the parent gone too, the answer stays not-found: clearing builds none of the path it
  // lacks.
  EXPECT_EQ(filter_drives_clear(), ERROR_FILE_NOT_FOUND);  // no parent either
}

TEST_F(FilterDrives, AddingWithoutTheFilterServiceCreatesNothing) {
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\xrfsfilter");
  // The syslog hook is swapped for a capture and put back before the checks, so later tests log
  // normally. The buffer is emptied first so that only this add's lines are compared.
  auto saved = lib_hooks.syslog_hook;
  lib_hooks.syslog_hook = disk_test::capture_syslog;
  disk_test::syslog_lines().clear();
  EXPECT_EQ(filter_drives_add("PhysicalDrive0"), ERROR_FILE_NOT_FOUND);
  lib_hooks.syslog_hook = saved;
  HKEY k;
  // The failed add leaves no parent key behind; only the one line about opening the drives key is
  // logged.
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(disk_test::syslog_lines(), (std::vector<std::string>{
                       "3 Failed to open registry key System\\CurrentControlSet\\Services\\"
                       "xrfsfilter\\parameters\\drives, error=0x2"}));
}

TEST_F(FilterDrives, AddsOnceAndClearsToAnEmptyList) {
  EXPECT_EQ(filter_drives_add("PhysicalDrive0"), 0);
  EXPECT_EQ(filter_drives_add("PhysicalDrive1"), 0);
  // A repeated name succeeds without a second value: names() still holds PhysicalDrive0 once.
  EXPECT_EQ(filter_drives_add("PhysicalDrive0"), 0);
  EXPECT_EQ(names(), (std::multiset<std::string>{"PhysicalDrive0", "PhysicalDrive1"}));

  // 64 characters is the longest name taken. A 65-character name is refused with 24, while a
  // 64-character one is added.
  EXPECT_EQ(filter_drives_add(std::string(65, 'x').c_str()), 24);
  EXPECT_EQ(filter_drives_add(std::string(64, 'y').c_str()), 0);

  // Clearing empties the list but keeps its key, unlike the missing-list case.
  EXPECT_EQ(filter_drives_clear(), 0);
  EXPECT_TRUE(list_exists());
  EXPECT_TRUE(names().empty());
}

// A scan's gathered change is made in one step: a replacement leaves exactly
// the names found, an addition adds them; names the list cannot carry, or
// all of a change that cannot be made, are reported as not added.
TEST_F(FilterDrives, AGatheredChangeIsMadeWhole) {
  using Names = std::multiset<std::string>;
  ASSERT_EQ(filter_drives_add("Old0"), 0);
  ASSERT_EQ(filter_drives_add("Old1"), 0);

  // In a replacement the old names go, and the two found names become the list whatever their
  // order.
  FilterDrivesResult r = filter_drives_apply({true, {"PhysicalDrive3", "PhysicalDrive1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.list_was_absent);
  EXPECT_TRUE(r.not_added.empty());
  EXPECT_EQ(names(), (Names{"PhysicalDrive1", "PhysicalDrive3"}));

  // An addition keeps the present names. The overlong name is reported in not_added while the
  // change as a whole still returns status 0.
  r = filter_drives_apply({false, {"PhysicalDrive4", std::string(65, 'x')}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.not_added, std::vector<std::string>{std::string(65, 'x')});
  EXPECT_EQ(names(), (Names{"PhysicalDrive1", "PhysicalDrive3", "PhysicalDrive4"}));

  // Replaced by nothing: an empty list.
  r = filter_drives_apply({true, {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(list_exists());
  EXPECT_TRUE(names().empty());

  // No list before: the replacement makes it only when it has names, as a
  // clear followed by adds does.
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, FILTER_DRIVES_KEY);
  r = filter_drives_apply({true, {}});
  EXPECT_TRUE(r.list_was_absent);
  EXPECT_FALSE(list_exists());
  r = filter_drives_apply({true, {"PhysicalDrive0"}});
  EXPECT_TRUE(r.list_was_absent);
  EXPECT_EQ(names(), (Names{"PhysicalDrive0"}));

  // Without the filter service nothing is made, and nothing was added.
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\xrfsfilter");
  auto saved = lib_hooks.syslog_hook;
  lib_hooks.syslog_hook = disk_test::capture_syslog;
  // With the parent gone the whole change fails, and every name in it is reported as not added.
  r = filter_drives_apply({true, {"PhysicalDrive0"}});
  lib_hooks.syslog_hook = saved;
  EXPECT_EQ(r.status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(r.not_added, std::vector<std::string>{"PhysicalDrive0"});
  HKEY k;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, KEY_READ, &k), ERROR_SUCCESS);
}

// Writes the dump to an anonymous temporary file and reads it back whole. The rewind is needed
// because after writing, the stream sits at its end.
std::string dump(const void* data, int n, int mode, const char* title) {
  FILE* f = std::tmpfile();
  dump_bytes(f, title, data, n, mode);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  std::fclose(f);
  return out;
}

// Offsets are octal, so the second row of 16 bytes starts at 000020. Mode 1 adds a character
// column with '.' for the unprintable 0x01. Mode 0 ends each hex row with one blank, and every
// dump ends with an empty line.
TEST(DumpBytes, PrintsOctalOffsetsHexAndCharacters) {
  const char data[] = "ABCDEFGHIJKLMNOP\x01qrs";
  EXPECT_EQ(dump(data, 20, 1, "title:\n"),
            "title:\n"
            "000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50     ABCDEFGHIJKLMNOP\n"
            "000020: 01 71 72 73                                         .qrs\n"
            "\n");
  EXPECT_EQ(dump(data, 20, 0, ""),
            "000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 \n"
            "000020: 01 71 72 73 \n"
            "\n");
  // Zero bytes give only the title and the closing empty line.
  EXPECT_EQ(dump(data, 0, 1, "t\n"), "t\n\n");
  debug_hook(1);
}

}  // namespace
