// The built extension as the performance library sees it: exactly three
// exports, loaded with dlopen and driven through the stand-in consumer, and
// the perfmon-dump program's report. The extension carries its own copy of
// the platform layer, so it shares the host store (registry, services, event
// log) with this process but not the driver stand-in's in-process cards: it
// sees a driver without cards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "pxperf_fixture.h"
#include "standins/perfmon/extension.h"
#include "standins/perfmon/perfdata.h"

extern char** environ;

using namespace pxperf_test;

namespace {

struct Output {
  int exit_code = -1;
  std::string out;
};

// Runs a program with this process's environment; standard output captured.
Output run(std::vector<std::string> args) {
  Output r;
  std::string out_path = std::string(getenv("XRFS_TEST_BASE")) + "/run.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

}  // namespace

TEST_F(PxPerfTest, LibraryExportsOnlyTheThreeRoutines) {
  Output nm = run({"nm", "-D", "--defined-only", XRPXPERF_SO});
  if (nm.exit_code != 0) GTEST_SKIP() << "nm is not available";
  std::set<std::string> exported;
  std::istringstream lines(nm.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string addr, type, name;
    f >> addr >> type >> name;
    // Only code and data count; the linker's own markers are not exports.
    if (std::string("TtDdBbRrVvWwi").find(type) != std::string::npos && !name.empty())
      exported.insert(name);
  }
  EXPECT_EQ(exported, (std::set<std::string>{"ClosePxPerf", "CollectPxPerf", "OpenPxPerf"}));
}

TEST_F(PxPerfTest, LoadedLibraryFollowsTheContract) {
  perfmon::Extension ext;
  std::string error;
  ASSERT_TRUE(perfmon::load_extension(XRPXPERF_SO, "OpenPxPerf", "CollectPxPerf", "ClosePxPerf",
                                      &ext, &error))
      << error;
  ASSERT_EQ(ext.open(nullptr), 0u);
  perfmon::Collection c;
  ASSERT_TRUE(perfmon::collect(ext, u"Global", 512, 1 << 20, kFill, &c, &error)) << error;
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(c.room, 1024u);  // 512 was too little; the consumer offered twice as much
  EXPECT_EQ(c.bytes, 1024u);
  std::vector<perfmon::PerfObject> objects;
  ASSERT_TRUE(perfmon::decode_objects(c.data.data(), c.data.size(), c.objects, &objects, &error))
      << error;
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].name_index, kFirstCounter);
  EXPECT_EQ(objects[0].num_instances, 0);
  EXPECT_EQ(ext.close(), 0u);

  // Its events reach the shared event log.
  winsim::service_set_state("xrfs", SERVICE_STOPPED);
  EXPECT_EQ(ext.open(nullptr), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  auto reported = events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, 0xC0000839u);
  perfmon::unload_extension(&ext);
}

TEST_F(PxPerfTest, PerfmonDumpFindsTheExtensionThroughItsRegistration) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, PXPERF_PERFORMANCE_KEY, 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char* values[][2] = {{"Library", "xrpxperf.dll"}, {"Open", "OpenPxPerf"},
                             {"Collect", "CollectPxPerf"}, {"Close", "ClosePxPerf"}};
  for (auto& v : values)
    RegSetValueExA(key, v[0], 0, REG_SZ, reinterpret_cast<const BYTE*>(v[1]),
                   static_cast<DWORD>(strlen(v[1]) + 1));
  RegCloseKey(key);

  std::string dir = std::filesystem::path(XRPXPERF_SO).parent_path().string();
  Output r = run({PERFMON_DUMP, "--service", "xrpxperf", "--libdir", dir, "--query", "Costly"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Open: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Collect: 0, 1024 bytes, 1 objects\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("object 238 (help 239): 1024 bytes, definitions 664, header 64, "
                       "detail 100, 15 counters, default 0, instances 0, code page 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  counter 14: name 268, help 269, type 0x00010000, size 4, offset 64, "
                       "scale 0, detail 100\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Close: 0\n"), std::string::npos) << r.out;

  // A foreign query gives no object.
  r = run({PERFMON_DUMP, "--query", "Foreign", XRPXPERF_SO});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Collect: 0, 0 bytes, 0 objects\n"), std::string::npos) << r.out;
}

namespace {

// The driver's cards are the machine's: a consumer in another process, with
// its own load of the extension, sees the cards given in this one.
TEST_F(PxPerfTest, PerfmonDumpInAnotherProcessSeesTheDriversCards) {
  winsim::xrfs_set_proxy_nics({nic("nic0", 100), nic("nic1", 200), nic("nic2", 300)});
  Output r = run({PERFMON_DUMP, XRPXPERF_SO});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("instances 3, code page 0\n"), std::string::npos) << r.out;
}

}  // namespace
