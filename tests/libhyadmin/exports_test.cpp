// The shared library's exports: exactly the HYAdmin_ functions and
// WaitForStoppedFsm of the ordinal table, nothing else; and the library
// loads on its own (every symbol it needs resolved) and answers a call.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

// Passed to posix_spawnp so that nm runs with this process's environment.
extern char** environ;

namespace {

// Pairs an ordinal with an export name; the tests read only the names, so the ordinals sit beside
// them as a record.
struct Export {
  int ordinal;
  const char* name;
};

// The export ordinals of the administration library.
const Export kOrdinals[] = {
    {1, "HYAdmin_Init"},
    {2, "HYAdmin_Teardown"},
    {10, "HYAdmin_NSConnect"},
    {11, "HYAdmin_NSDisconnect"},
    {15, "HYAdmin_NSListFsm"},
    {16, "HYAdmin_NSFsmLocate"},
    {17, "HYAdmin_NSListService"},
    {18, "HYAdmin_NSFsmSearch"},
    {19, "HYAdmin_NSListLocalFsm"},
    {20, "HYAdmin_FSMConnect"},
    {21, "HYAdmin_FSMDisconnect"},
    {22, "HYAdmin_FSMStart"},
    {23, "HYAdmin_FSMActivate"},
    {24, "HYAdmin_FSMStop"},
    {25, "HYAdmin_FSMStopByHost"},
    {26, "HYAdmin_FSMStartAndWait"},
    {27, "HYAdmin_FSMStopAndWait"},
    {30, "HYAdmin_FSMStat"},
    {31, "HYAdmin_QosStat"},
    {32, "HYAdmin_GetClientList"},
    {33, "HYAdmin_FreeClientList"},
    {34, "HYAdmin_StripeGroupStat"},
    {35, "HYAdmin_UpStripeGroup"},
    {36, "HYAdmin_DownStripeGroup"},
    {42, "HYAdmin_MultiPathMethod"},
    {43, "HYAdmin_GetQuotasState"},
    {44, "HYAdmin_SetQuotasState"},
    {45, "HYAdmin_GetBrlsState"},
    {47, "HYAdmin_GetUserQuota"},
    {48, "HYAdmin_GetGroupQuota"},
    {49, "HYAdmin_SetUserQuota"},
    {50, "HYAdmin_SetGroupQuota"},
    {51, "HYAdmin_ListUserQuotas"},
    {52, "HYAdmin_FSGetProxyServers"},
    {53, "HYAdmin_FSFreeProxyServers"},
    {54, "HYAdmin_FSGetProxyServersV2"},
    {55, "HYAdmin_FSFreeProxyServersV2"},
    {66, "HYAdmin_GetFSMDiskList"},
    {67, "HYAdmin_StripeGroupAffinities"},
    {70, "HYAdmin_NSGetDisk"},
    {71, "HYAdmin_NSRefreshDisks"},
    {72, "HYAdmin_NSGetDisks"},
    {73, "HYAdmin_NSGetProxyConnections"},
    {74, "HYAdmin_NSFreeProxyConnections"},
    {98, "HYAdmin_FSMGetDebug"},
    {99, "HYAdmin_FSMSetDebug"},
    {100, "HYAdmin_GetHostFromIp"},
    {101, "HYAdmin_NSName2Handle"},
    {102, "HYAdmin_FSMName2Handle"},
    {103, "HYAdmin_FSMHandle2Name"},
    {104, "HYAdmin_SizeStr"},
    {105, "HYAdmin_FSMHostname"},
    {106, "HYAdmin_NSTypeName"},
    {107, "HYAdmin_FSMName_Split"},
    {200, "WaitForStoppedFsm"},
};

// Runs nm on the library and returns the names of its defined dynamic
// symbols (version suffixes removed).
std::vector<std::string> defined_dynamic_symbols(const std::string& library) {
  // nm's standard output goes to a file under the test's base directory, truncated on each call,
  // and is read back only after nm has exited.
  std::string out_path = xrfs_test::base_dir() + "/nm.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The open happens in the child alone, on descriptor 1, so the test process's own stdout is left
  // alone.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> args = {"nm", "-D", "--defined-only", library};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive the spawn; data() gives a writable
  // char* as posix_spawnp wants.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "nm", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start nm";
  // With nm not started the list is empty, and the first test then reports every table name as
  // missing.
  if (rc != 0) return {};
  int status = 0;
  // Waiting first means the output file is complete before it is read.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nm failed";
  std::vector<std::string> names;
  FILE* f = fopen(out_path.c_str(), "r");
  if (!f) return names;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // "<address> <type> <name>"
    if (!(fields >> address >> type >> name)) continue;
    // A versioned name such as "HYAdmin_Init@@X" is cut at the first '@' to "HYAdmin_Init", so it
    // matches the table.
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    names.push_back(name);
  }
  fclose(f);
  return names;
}

// The sets are compared both ways: each table name must be exported, and each exported name must
// be in the table.
TEST(Exports, TheLibraryExportsExactlyTheOrdinalTable) {
  std::vector<std::string> names = defined_dynamic_symbols(HYADMIN_SO_PATH);
  std::set<std::string> exported(names.begin(), names.end());
  std::set<std::string> expected;
  for (const Export& e : kOrdinals) expected.insert(e.name);
  // The set drops duplicates, so a name entered twice in the 55-row table would make this count
  // smaller.
  EXPECT_EQ(expected.size(), 55u);
  for (const std::string& name : expected) EXPECT_TRUE(exported.count(name)) << "missing " << name;
  for (const std::string& name : exported)
    EXPECT_TRUE(expected.count(name)) << "exported but not in the table: " << name;
}

TEST(Exports, TheLibraryLoadsOnItsOwnAndAnswers) {
  // RTLD_NOW makes dlopen fail if any symbol cannot be resolved at load; RTLD_LOCAL keeps the
  // library's symbols out of the global scope.
  void* lib = dlopen(HYADMIN_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const Export& e : kOrdinals) EXPECT_NE(dlsym(lib, e.name), nullptr) << e.name;
  EXPECT_EQ(dlsym(lib, "admin_connect"), nullptr) << "internal names stay inside";
  // The cast gives the call the signature it is made with, so it can be called through the
  // returned address.
  auto type_name = reinterpret_cast<char* (*)(int, char*)>(dlsym(lib, "HYAdmin_NSTypeName"));
  ASSERT_NE(type_name, nullptr);
  char out[256];
  EXPECT_STREQ(type_name(4, out), "xrmkfs");
  auto size_str = reinterpret_cast<int (*)(int64_t, char*, char*)>(dlsym(lib, "HYAdmin_SizeStr"));
  char number[32], unit[4];
  // For 1536 the test expects a return of 2 and the number "1.50", which is 1536 / 1024 written
  // with two decimals.
  EXPECT_EQ(size_str(1536, number, unit), 2);
  EXPECT_STREQ(number, "1.50");
  EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace
