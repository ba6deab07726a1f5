// Both starts run in a separate process (the probe): exit codes and texts of
// the failing full starts, and the settings each start leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/startup/root.h"
#include "startup_fixture.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"

using namespace startup_test;

namespace {

TEST(StartProbe, FullStartBindsTheLibraryAndFillsTheSettings) {
  std::string root = make_root(XRFS_SYSLOG_SO);
  std::string logfile = root + "/syslog.out";
  probe_result r = run_probe({"full", "xrntclnt2", "--log=hello %s%n 100%"},
                             {"XRFSROOT=" + root, "XRFS_SYSLOG_FILE=" + logfile,
                              "XRFS_JOURNAL_DEBUG=7x", "APPLIANCE_TYPE", "HYFS_NOMULTIPLEPATHS"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.values["program_name"], "xrntclnt2");
  EXPECT_EQ(r.values["fs_name"], "default");
  EXPECT_EQ(r.values["journal_debug"], "0");  // "7x" is no number: refused, not read as 7
  EXPECT_EQ(r.values["auth_enabled"], "0");
  EXPECT_EQ(r.values["appliance_type"], "(null)");
  EXPECT_EQ(r.values["thread_stack_size"], "262144");
  EXPECT_EQ(r.values["syslog_hook"], "library");
  EXPECT_EQ(r.values["alloc_hook"], "alloc_aligned");
  EXPECT_EQ(r.values["free_hook"], "alloc_free");
  EXPECT_EQ(r.values["thread_policy"], "0");
  EXPECT_EQ(r.values["priority_bounds"], "-2,2");
  // The test runs with administrator rights unless the host narrows them.
  EXPECT_EQ(r.values["privileged"], geteuid() == 0 ? "1" : r.values["privileged"]);
  // The refused setting was reported, and the library's entry received the
  // text as data.
  EXPECT_EQ(read_file(logfile),
            "4: XRFS_JOURNAL_DEBUG: Invalid value (7x) - ignored.\n6: hello %s%n 100%\n");
}

TEST(StartProbe, EnvironmentSettings) {
  std::string root = make_root(XRFS_SYSLOG_SO);
  write_file(root + "/config/.auth_secret", "secret\n");
  struct {
    const char* appliance;
    const char* stack;
    const char* model1;
    const char* appliance_flag;
  } cases[] = {
      {"APPLIANCE_TYPE=ostrel", "131072", "1", "1"},
      {"APPLIANCE_TYPE=vimara", "131072", "0", "1"},
      {"APPLIANCE_TYPE=OSTREL", "262144", "0", "0"},  // exact letter case only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appliance);
    probe_result r = run_probe({"full", "xrntlabel"},
                               {"XRFSROOT=" + root, c.appliance, "HYFS_NOMULTIPLEPATHS="});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.values["thread_stack_size"], c.stack);
    EXPECT_EQ(r.values["appliance_model1"], c.model1);
    EXPECT_EQ(r.values["appliance"], c.appliance_flag);
    EXPECT_EQ(r.values["appliance_type"], std::string(c.appliance).substr(15));
    EXPECT_EQ(r.values["auth_enabled"], "1");
    EXPECT_EQ(r.values["no_multiple_paths"], "1");  // set, even empty
  }
}

TEST(StartProbe, FailingFullStarts) {
  std::string missing = make_root(nullptr);
  std::string noentry = make_root(XRFS_SYSLOG_NOENTRY_SO);
  std::string good = make_root(XRFS_SYSLOG_SO);
  std::string writable = make_root(XRFS_SYSLOG_SO);
  std::filesystem::permissions(writable + "/bin/syslog.so", std::filesystem::perms(0775));
  std::string open_to_all = make_root(XRFS_SYSLOG_SO);
  std::filesystem::permissions(open_to_all + "/bin/syslog.so", std::filesystem::perms(0757));
  // Owned by another user (only root can hand a file over; otherwise the case
  // is checked as the group-writable one).
  std::string foreign = make_root(XRFS_SYSLOG_SO);
  const bool handed_over = chown((foreign + "/bin/syslog.so").c_str(), 54321, 54321) == 0;
  if (!handed_over) std::filesystem::permissions(foreign + "/bin/syslog.so", std::filesystem::perms(0775));
  std::string garbage = make_root(nullptr);
  write_file(garbage + "/bin/syslog.so", "not a library");
  std::string folder = make_root(nullptr);
  std::filesystem::create_directories(folder + "/bin/syslog.so");
  // A FIFO nobody opens: a start that opened it as a file would wait for a
  // writer for ever (the probe counts as hung after 20 s).
  std::string fifo = make_root(nullptr);
  ASSERT_EQ(mkfifo((fifo + "/bin/syslog.so").c_str(), 0644), 0);
  // Paths are shown as the system writes them, the host root included; the
  // line after says why, naming the host file.
  auto shown = [](const std::string& root) { return winsim::backslashed(root); };
  auto file = [](const std::string& root) { return root + "/bin/syslog.so: "; };

  struct {
    const char* what;
    std::string root;
    std::vector<std::string> args;
    std::string err;
    std::string why;  // the second line, when the start says why
  } cases[] = {
      {"missing library", missing, {"full", "x"},
       "Cannot load " + shown(missing) + "\\bin\\syslog (error 126)!\n",
       file(missing) + "No such file or directory"},
      // An empty root text names no folder: the default root is used, not
      // the top of the machine.
      {"empty installation root", "", {"full", "x"},
       "Cannot load " + std::string(XRFS_DEFAULT_ROOT) + "\\bin\\syslog (error 126)!\n",
       file(winsim::host_path(XRFS_DEFAULT_ROOT)) + "No such file or directory"},
      {"a folder", folder, {"full", "x"},
       "Cannot load " + shown(folder) + "\\bin\\syslog (error 126)!\n", file(folder) + "Is a directory"},
      {"a FIFO", fifo, {"full", "x"},
       "Cannot load " + shown(fifo) + "\\bin\\syslog (error 126)!\n", file(fifo) + "not a regular file"},
      {"not a library", garbage, {"full", "x"},
       "Cannot load " + shown(garbage) + "\\bin\\syslog (error 193)!\n", file(garbage) + "file too short"},
      {"group-writable library", writable, {"full", "x"},
       "Cannot load " + shown(writable) + "\\bin\\syslog (error 5)!\n",
       file(writable) + "refusing to load a file writable by its group: it must be owned by root or "
                        "the current user and writable by its owner only"},
      {"library writable by others", open_to_all, {"full", "x"},
       "Cannot load " + shown(open_to_all) + "\\bin\\syslog (error 5)!\n",
       file(open_to_all) + "refusing to load a file writable by others"},
      {"library of another user", foreign, {"full", "x"},
       "Cannot load " + shown(foreign) + "\\bin\\syslog (error 5)!\n",
       file(foreign) + "refusing to load a file " +
           (handed_over ? "owned by user 54321" : "writable by its group")},
      {"library without the entry", noentry, {"full", "x"},
       "Cannot find \"syslog\" entry point in ZOD syslog DLL (127)!\n", ""},
      {"sockets start fails", good, {"full", "x", "--wsa-fail"},
       "fsm: Could not initialize a winsock 2.0 DLL!\n", ""},
      {"sockets version 1.1", good, {"full", "x", "--wsa-version=1.1"},
       "fsm: Could not negotiate a winsock 2.0 DLL!\n", ""},
      {"sockets version 2.2", good, {"full", "x", "--wsa-version=2.2"},
       "fsm: Could not negotiate a winsock 2.0 DLL!\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    probe_result r = run_probe(c.args, {"XRFSROOT=" + c.root});
    EXPECT_EQ(r.exit_code, 1);
    // The system's line, then (for the library) one line that says why.
    const size_t at = r.err.find(c.err);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string why = r.err.substr(at + c.err.size());
    if (c.why.empty()) {
      EXPECT_EQ(why, "") << r.err;
    } else {
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << r.err;
      EXPECT_EQ(why.find('\n'), why.size() - 1) << r.err;
    }
    EXPECT_EQ(r.out, "");

    // A program whose boxes are windows also shows both lines in an error
    // box without owner, titled with its name.
    std::vector<std::string> args = c.args;
    args.push_back("--boxes");
    const std::string said = c.err + why;
    r = run_probe(args, {"XRFSROOT=" + c.root});
    EXPECT_EQ(r.exit_code, 1);
    std::string box = said.substr(0, said.size() - 1);
    if (!why.empty()) box.replace(c.err.size() - 1, 1, "\\n");
    EXPECT_EQ(r.out, "box: x|" + box + "|0x10\n");
    EXPECT_EQ(r.err.substr(r.err.size() - said.size()), said) << r.err;
  }
}

TEST(StartProbe, LongRootLoadsItsOwnLibrary) {
  // A root longer than any fixed path buffer: the library path must be built
  // whole (a cut path would name another file).
  std::string root = fresh_dir("longroot");
  for (int i = 0; i < 5; ++i) root += "/" + std::string(240, static_cast<char>('a' + i));
  for (const char* sub : {"bin", "config"}) std::filesystem::create_directories(root + "/" + sub);
  std::filesystem::copy_file(XRFS_SYSLOG_SO, root + "/bin/syslog.so");
  std::filesystem::permissions(root + "/bin/syslog.so", std::filesystem::perms(0755));
  probe_result r = run_probe({"full", "x"}, {"XRFSROOT=" + root});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.values["syslog_hook"], "library");
}

TEST(StartProbe, NoSyslogAndLightStarts) {
  std::string root = make_root(nullptr);  // no library needed by either
  probe_result r = run_probe({"nosyslog", "xrfsvers", "--log=early"}, {"XRFSROOT=" + root});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.values["program_name"], "xrfsvers");
  EXPECT_EQ(r.values["syslog_hook"], "preinit");
  EXPECT_EQ(r.err, "ERROR: syslog called before library initialized: level 6, text 'early'\n");

  write_file(root + "/config/.auth_secret", "s\n");
  r = run_probe({"light"}, {"XRFSROOT=" + root, "APPLIANCE_TYPE=ostrel", "XRFS_JOURNAL_DEBUG=3",
                            "HYFS_NOMULTIPLEPATHS=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.values["rc"], "1");  // returns auth_enabled
  EXPECT_EQ(r.values["auth_enabled"], "1");
  EXPECT_EQ(r.values["alloc_hook"], "alloc_aligned");
  EXPECT_EQ(r.values["priority_bounds"], "-2,2");
  // Nothing else is read or set by the light start.
  EXPECT_EQ(r.values["program_name"], "libutil");
  EXPECT_EQ(r.values["syslog_hook"], "preinit");
  EXPECT_EQ(r.values["journal_debug"], "0");
  EXPECT_EQ(r.values["no_multiple_paths"], "0");
  EXPECT_EQ(r.values["privileged"], "0");
  EXPECT_EQ(r.values["appliance_type"], "(null)");
  EXPECT_EQ(r.values["thread_stack_size"], "262144");
}

TEST(StartProbe, NarrowedPrivilege) {
  std::string root = make_root(XRFS_SYSLOG_SO);
  ASSERT_EQ(winsim::host_setting_set("privileges.narrow", "1"), 0);
  probe_result r = run_probe({"full", "x"}, {"XRFSROOT=" + root});
  winsim::host_setting_set("privileges.narrow", "0");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.values["privileged"], "0");
}

}  // namespace
