// The winsim-reg tool as built: set, dump, delete and load against the host
// store of the test's host folder, and its exit codes for bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fresh_host.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/status.h"

// Passed to posix_spawn so that the tool runs with this process's environment and therefore
// resolves the same host folder that SetUp checks.
extern char** environ;

namespace {

// exit_code stays -1 when the spawn fails or the tool ends by a signal rather than by exiting.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WinsimRegToolTest : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    // What the tool writes must be the store that RegOpenKeyExA in this process reads, so both
    // sides have to resolve the same host folder.
    ASSERT_EQ(winsim::host_dir(), host());
    std::filesystem::create_directories(host());
  }
  // Runs the tool (no shell) with the test's environment, so it uses the
  // same host folder; standard input comes from `input_file` when given.
  RunResult run(const std::vector<std::string>& args, const std::string& input_file = "") {
    // Both files are truncated on every run, so each RunResult holds only that run's output.
    std::string out_path = host() + "/tool.out", err_path = host() + "/tool.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without an input file, standard input is /dev/null, so a tool reading "-" meets end of input
    // at once instead of reading the test's own input.
    posix_spawn_file_actions_addopen(&fa, 0, input_file.empty() ? "/dev/null" : input_file.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is the tool's path and the given arguments follow; the pointers from a.data() stay
    // valid because `all` is not changed after this.
    std::vector<std::string> all = {WINSIM_REG_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunResult r;
    pid_t pid;
    // No shell and no PATH search, so keys with spaces and backslashes reach the tool exactly as
    // written.
    int rc = posix_spawn(&pid, WINSIM_REG_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << WINSIM_REG_PATH;
    if (rc != 0) return r;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Only a normal exit sets exit_code; output is still collected either way.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }
  void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
};

TEST_F(WinsimRegToolTest, SetDumpLoadRoundTrip) {
  const std::string key = "HKLM\\Software\\Bexa\\Xerith File System\\1";
  RunResult r = run({"set", key, "XrfsRoot", "REG_SZ", "C:\\Program Files\\Halcyra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(run({"set", key, "NoMultiplePaths", "REG_DWORD", "0x1"}).exit_code, 0);
  // An empty value name sets the key's default value, which the dump further down shows as "@".
  ASSERT_EQ(run({"set", key + "\\Sub", "", "REG_MULTI_SZ", "a|b"}).exit_code, 0);

  // The tool wrote the store this process reads.
  HKEY k;
  // The key was set in mixed case and is opened in lower case, so the store matches key names
  // without regard to case.
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\bexa\\xerith file system\\1", 0, KEY_READ, &k),
      ERROR_SUCCESS);
  DWORD v = 0, size = sizeof v, type = 0;
  EXPECT_EQ(
      RegQueryValueExA(k, "NoMultiplePaths", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v, 1u);
  RegCloseKey(k);

  // A dump of the parent key also carries its subkeys, including the default value of Sub.
  RunResult first = run({"dump", "HKLM\\Software\\Bexa"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("\"XrfsRoot\"=REG_SZ:C:\\Program Files\\Halcyra\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("@=REG_MULTI_SZ:a|b\n"), std::string::npos) << first.out;

  std::string saved = host() + "/saved.reg";
  write_file(saved, first.out);
  // After the delete, a dump of the same key fails with exit code 1.
  ASSERT_EQ(run({"delete", "HKLM\\Software\\Bexa"}).exit_code, 0);
  EXPECT_EQ(run({"dump", "HKLM\\Software\\Bexa"}).exit_code, 1);
  RunResult load = run({"load", saved});
  ASSERT_EQ(load.exit_code, 0) << load.err;
  // A reload must give a dump identical to the first one, byte for byte.
  EXPECT_EQ(run({"dump", "HKLM\\Software\\Bexa"}).out, first.out);

  // "-" reads the text from standard input.
  ASSERT_EQ(run({"delete", "HKLM\\Software\\Bexa"}).exit_code, 0);
  ASSERT_EQ(run({"load", "-"}, saved).exit_code, 0);
  EXPECT_EQ(run({"dump", "HKLM\\Software\\Bexa"}).out, first.out);
}

TEST_F(WinsimRegToolTest, BadInputFailsAndChangesNothing) {
  std::string folder = host() + "/a-folder";
  // A directory, for checking that load refuses anything but a file.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string bad_text = host() + "/bad.reg";
  write_file(bad_text, "[HKLM\\Software\\Half]\n\"ok\"=REG_DWORD:1\n\"bad\"=REG_DWORD:zz\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;  // expected in the error output
  } cases[] = {
      {{}, 2, "usage:"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"set", "HKLM\\Software\\X", "v", "REG_DWORD"}, 2, "usage:"},
      {{"set", "HKLM\\Software\\X", "v", "REG_DWORD", "4294967296"}, 1, "bad REG_DWORD"},
      {{"set", "HKXX\\Software", "v", "REG_SZ", "x"}, 1, "unknown root"},
      {{"set", "HKLM\\Software\\\\X", "v", "REG_SZ", "x"}, 1, "(87)"},
      {{"dump", "HKLM\\Software\\Missing"}, 1, "(2)"},
      {{"delete", "HKLM"}, 1, "root"},
      {{"load", host() + "/no-such.reg"}, 1, "cannot read"},
      {{"load", folder}, 1, "cannot read"},
      {{"load", bad_text}, 1, "line 3:"},
  };
  // Usage errors exit 2 and every other refusal exits 1; each case must also name its reason on
  // standard error.
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << shown << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << r.err;
  }
  // None of the refused commands may have left a key behind.
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Half", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\X", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
