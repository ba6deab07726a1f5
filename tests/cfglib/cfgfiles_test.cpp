// Configuration files: finding, reading, checking, installing with backup,
// removing, the handler table, and that failures leave the old file and no
// temporary files behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cfg_sample.h"
#include "cfg_test_util.h"
#include "cfglib/cfgfiles.h"
#include "cfglib/format.h"
#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/sysutil/tempfiles.h"
#include "server/cfgcheck.h"
#include "server/cfgtables.h"
#include "support/test_env.h"

namespace {

using cfgtest::context;

// The minimal validating body: the file most tests start from, and the base that other texts put
// one more line in front of ("MaxLogs 9\n" + kText), so every variant still validates.
const std::string kText = cfgtest::kMinimalBody;

// Reads the whole file as bytes, in binary so nothing is translated; a file that cannot be opened
// inserts nothing and reads as an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line reads it; a failed write is silent.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Any entry counts, a folder or a FIFO too: only stat's success is checked.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Entry names that begin with prefix (every name with the empty prefix), without "." and "..", in
// readdir's order; a folder that cannot be opened gives an empty list, which the teardown relies
// on when no history folder was ever made.
std::vector<std::string> names_in(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// Every message with its level, one per line, for the text shown beside a failed assertion.
std::string messages(const config_context* ctx) {
  std::string out;
  for (const auto& m : ctx->messages) out += std::to_string(m.level) + ": " + m.text + "\n";
  return out;
}

// TMPDIR points at a folder of the test's own, so the library's temporary files land where
// TearDown can look for them; config_dir_ is the install root's config folder, where path() lives.
class CfgFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = xrfs_test::base_dir() + "/tmp";
    // The result is not checked: a folder left by an earlier test is just as good.
    mkdir(tmp_.c_str(), 0700);
    const char* old = getenv("TMPDIR");
    saved_tmpdir_ = old != nullptr ? old : "";
    // Both are kept so TearDown can restore an unset TMPDIR as unset rather than as an empty
    // value.
    had_tmpdir_ = old != nullptr;
    setenv("TMPDIR", tmp_.c_str(), 1);
    config_dir_ = xrfs_test::install_root() + "/config";
  }
  void TearDown() override {
    // No operation may leave a temporary file behind.
    EXPECT_TRUE(names_in(tmp_, "cfg_").empty());
    EXPECT_TRUE(names_in(config_dir_, "cfg_").empty());
    // The prefix matches any temporary name begun that way, "filesfs.cfg.tmpAbC123" for instance.
    EXPECT_TRUE(names_in(config_dir_, fs_ + ".cfg.tmp").empty());
    if (had_tmpdir_) setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else unsetenv("TMPDIR");
    // Uses fs_ as the test left it, so a test that changes fs_ must do so before making files, or
    // they are not cleaned; the history folder itself stays, only its files go.
    for (const auto& n : names_in(config_dir_, fs_)) unlink((config_dir_ + "/" + n).c_str());
    std::string hist = history();
    for (const auto& n : names_in(hist)) unlink((hist + "/" + n).c_str());
  }

  // Both follow the current fs_: the text format's file, and the folder that receives the copies
  // kept by replacements and removals.
  std::string path() const { return config_dir_ + "/" + fs_ + ".cfg"; }
  std::string history() const {
    return xrfs_test::install_root() + "/data/" + fs_ + "/config_history";
  }

  std::string fs_ = "filesfs";
  std::string tmp_, config_dir_, saved_tmpdir_;
  bool had_tmpdir_ = false;
};

// The path text is "<install root>/config/<name>.cfg" and the result is its length, as snprintf
// would count it.
TEST_F(CfgFiles, TextFormatNames) {
  char buf[CONFIG_PATH_SIZE];
  int n = config_path_text("fs1", buf, sizeof buf);
  EXPECT_EQ(std::string(buf), xrfs_test::install_root() + "/config/fs1.cfg");
  EXPECT_EQ(n, static_cast<int>(strlen(buf)));
  time_t before = time(nullptr);
  n = config_backup_name_text("fs1", buf, sizeof buf);
  time_t after = time(nullptr);
  std::string name = buf;
  EXPECT_EQ(n, static_cast<int>(name.size()));
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(fs1\.cfg\.\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")))
      << name;
  // The name carries local time to the second and the clock may tick between before and after, so
  // any second in that span is accepted.
  bool in_range = false;
  for (time_t t = before; t <= after; ++t) {
    struct tm tm_local;
    localtime_r(&t, &tm_local);
    char want[64];
    strftime(want, sizeof want, "fs1.cfg.%Y-%m-%d_%H-%M-%S", &tm_local);
    in_range |= name == want;
  }
  EXPECT_TRUE(in_range) << name;
  // No path is built from an unusable name; a short buffer cuts the text.
  for (const char* bad : {"../etc", "a/b", "", "a b"}) {
    EXPECT_EQ(config_path_text(bad, buf, sizeof buf), -1) << bad;
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(config_backup_name_text(bad, buf, sizeof buf), -1) << bad;
  }
  // As with snprintf, the result is the full length (more than 7) while the 8-byte buffer keeps 7
  // characters and the terminator.
  char small[8];
  EXPECT_GT(config_path_text("fs1", small, sizeof small), 7);
  EXPECT_EQ(strlen(small), 7u);
}

// Returns 2 with found left null when no file exists; config_exists answers 0 missing, 1 present,
// -1 for a name it refuses.
TEST_F(CfgFiles, FindAndExists) {
  context ctx(3);
  char* found = nullptr;
  EXPECT_EQ(find_config_path(ctx, fs_.c_str(), &found), 2);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(config_exists(fs_.c_str()), 0);
  write(path(), kText);
  EXPECT_EQ(find_config_path(ctx, fs_.c_str(), &found), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), path());
  // Finding a file also records in the context the handler whose path matched; found belongs to
  // the caller and is released with free.
  EXPECT_EQ(ctx->handler->name, "ASCII");
  free(found);
  EXPECT_EQ(config_exists(fs_.c_str()), 1);
  EXPECT_EQ(config_exists("../config/x"), -1);
  context bad(3);
  EXPECT_EQ(find_config_path(bad, "../../etc/passwd", &found), 22);
  EXPECT_EQ(cfgtest::errors_of(bad),
            std::vector<std::string>{"Invalid file system name '../../etc/passwd'"});
}

// A second format whose files live beside the test's base folder.
int alt_path(const char* fs_name, char* buffer, size_t size) {
  return snprintf(buffer, size, "%s/%s.alt", xrfs_test::base_dir().c_str(), fs_name);
}
// Ignores the name and gives a 2001-character path, longer than the finder accepts.
int long_path(const char*, char* buffer, size_t size) {
  return snprintf(buffer, size, "/%s", std::string(2000, 'x').c_str());
}
// Only the path builder is filled in, so these formats can be found but offer nothing else.
const config_format_ops kAltOps = {nullptr, alt_path, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const config_format_ops kLongOps = {nullptr, long_path, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The same name found by two handlers is refused with 17, the error listing the ALT file before
// the text file and naming the file system by lib_settings.fs_name rather than fs_.
TEST_F(CfgFiles, DuplicateAndOverlongPaths) {
  write(path(), kText);
  std::string alt = xrfs_test::base_dir() + "/" + fs_ + ".alt";
  write(alt, kText);
  context ctx(3);
  ASSERT_EQ(config_register_handler(ctx, "ALT", &kAltOps), 0);
  char* found = nullptr;
  EXPECT_EQ(find_config_path(ctx, fs_.c_str(), &found), 17);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{std::string("Duplicate configuration files found for file "
                                                 "system ") +
                                     lib_settings.fs_name + ":\n\t" + alt + "\n\t" + path()});
  // TearDown cleans only the config and history folders, so the file beside the base folder is
  // removed here.
  unlink(alt.c_str());

  context ctx2(3);
  config_register_handler(ctx2, "LONG", &kLongOps);
  EXPECT_EQ(find_config_path(ctx2, fs_.c_str(), &found), 38);
  EXPECT_EQ(cfgtest::errors_of(ctx2),
            std::vector<std::string>{"Path returned by LONG format handler too long"});

  // The handler names, newest first.
  char** names = nullptr;
  int count = 0;
  ASSERT_EQ(config_handler_names(ctx2, &names, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "LONG");
  EXPECT_STREQ(names[1], "ASCII");
  // Freeing resets both the array pointer and the count.
  config_free_handler_names(&names, &count);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(CfgFiles, ReadWholeFile) {
  context ctx(3);
  char* text = nullptr;
  EXPECT_EQ(read_config_file(ctx, fs_.c_str(), &text), -1);
  EXPECT_EQ(cfgtest::errors_of(ctx).back(),
            "Unable to retrieve location of configuration for " + fs_);
  // The trailing bytes are not ASCII, so an exact match shows the text comes back unchanged, its
  // length through the optional fourth argument.
  std::string body = kText + std::string("# bytes \xc3\xa9\n");
  write(path(), body);
  size_t length = 0;
  EXPECT_EQ(read_config_file(ctx, fs_.c_str(), &text, &length), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, length), body);
  EXPECT_EQ(length, body.size());
  free(text);
}

// The loader reads on past a NUL byte (a comment holding one loads whole);
// a terminated text would stop there and drop every group after it. Such a
// file is refused in words, never handed back cut.
TEST_F(CfgFiles, ReadRefusesAFileItCannotHandBackWhole) {
  // "# a comment with a " is 19 characters, which puts the NUL at offset 19 in the expected
  // message.
  const std::string body = std::string("# a comment with a ") + '\0' + " byte\n" + kText;
  write(path(), body);
  // Parsing it first proves the loader takes the file whole, so the refusal below is the reader's
  // alone.
  context load_check(3);
  EXPECT_EQ(parse_config_file(load_check, CONFIG_MODE_SERVER, fs_.c_str(), path().c_str()), 0)
      << messages(load_check);
  context ctx(3);
  // Both outputs start non-empty so the test sees a refusal resets them to null and 0.
  char* text = reinterpret_cast<char*>(1);
  size_t length = 7;
  EXPECT_EQ(read_config_file(ctx, fs_.c_str(), &text, &length), 22);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"Configuration file " + path() +
                                     " holds a NUL byte at offset 19 and cannot be handed on as "
                                     "text"});
}

// The result of fn run in a process of its own, or -1000 when it has not
// ended within ten seconds (it is then killed).
int bounded(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn() & 0xff);
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1000;
}

// A configuration file's name held by something that is not a file (a
// FIFO, which nobody writes, or a folder) is refused at once, in words, by
// every reader and by the changes that would copy it; none waits for a
// writer that never comes. A check of a new text refuses it as the install
// does, in the same words, before anything is copied.
TEST_F(CfgFiles, ANameThatIsNoFileIsRefusedAtOnce) {
  const struct {
    const char* kind;
    std::function<int(const std::string&)> make;
  } kinds[] = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
      {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0700); }},
  };
  const std::string fs = fs_;
  const std::string file = path();
  const std::string next = "MaxLogs 9\n" + kText;
  mode_t kind_mode = 0;
  // True when any error of the context contains what.
  auto said = [](config_context* ctx, const std::string& what) {
    for (const std::string& e : cfgtest::errors_of(ctx))
      if (e.find(what) != std::string::npos) return true;
    return false;
  };
  // Each returns 0 when the operation ended as expected.
  const struct {
    const char* operation;
    std::function<int()> run;
  } operations[] = {
      {"parse_config_file", [&] {
         context ctx(3);
         int rc = parse_config_file(ctx, CONFIG_MODE_SERVER, fs.c_str(), file.c_str());
         return rc != 0 && said(ctx, "Unable to open " + file + ": ") ? 0 : 1;
       }},
      {"read_config_file", [&] {
         context ctx(3);
         char* text = nullptr;
         int rc = read_config_file(ctx, fs.c_str(), &text);
         return rc != 0 && text == nullptr && said(ctx, "Unable to read config file " + file) ? 0
                                                                                            : 1;
       }},
      {"parse_config_text", [&] {
         context ctx(3);
         int rc = parse_config_text(ctx, CONFIG_MODE_ADMIN, fs.c_str(), next.c_str());
         return rc != 0 && said(ctx, "Configuration file " + file + ": ") ? 0 : 1;
       }},
      {"write_config", [&] {
         context ctx(3);
         int rc = write_config(ctx, CONFIG_MODE_ADMIN, fs.c_str(), next.c_str());
         return rc != 0 && said(ctx, "Configuration file " + file + ": ") ? 0 : 1;
       }},
      {"remove_config", [&] {
         context ctx(3);
         int rc = remove_config(ctx, CONFIG_MODE_ADMIN, fs.c_str());
         return rc != 0 && said(ctx, "Internal error when backing up old config file") ? 0 : 1;
       }},
      {"cfg_load_default", [&] {
         // cfg_load_default takes no name, so the name is set first; inside bounded this does not
         // reach the test process.
         set_fs_name(fs.c_str());
         return cfg_load_default(CFG_MODE_CHECK, nullptr, nullptr, nullptr) == -1 ? 0 : 1;
       }},
      // The pass judges a name held by a FIFO as having errors, and passes
      // over a folder.
      {"check_all_configs", [&] {
         char* text = nullptr;
         unsigned size = 0;
         int rc = check_all_configs(&text, &size, 0);
         std::string t = text != nullptr ? text : "";
         XR_FREE(text);
         const bool errors = t.find("Configuration for \"" + fs + "\" has errors.") !=
                             std::string::npos;
         const bool listed = t.find("\"" + fs + "\"") != std::string::npos;
         // For a FIFO the pass must report errors and return 1; for a folder the name must not
         // appear at all.
         return S_ISFIFO(kind_mode) ? (rc == 1 && errors ? 0 : 1) : (listed ? 1 : 0);
       }},
  };
  for (const auto& k : kinds) {
    ASSERT_EQ(k.make(file), 0) << k.kind;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The check_all_configs entry reads kind_mode by reference when it runs, so it is set before
    // the operations.
    kind_mode = st.st_mode;
    for (const auto& op : operations)
      EXPECT_EQ(bounded(op.run), 0) << k.kind << ": " << op.operation;
    // remove deletes the FIFO or the empty folder alike, freeing the name for the next kind.
    EXPECT_EQ(remove(file.c_str()), 0) << k.kind;
  }
}

// A check of a text makes no file: one killed while it holds the text
// leaves nothing in any folder, and a temporary folder that cannot take
// files does not refuse a text the install takes.
TEST_F(CfgFiles, ACheckLeavesNoFileWhateverBecomesOfIt) {
  // Killed at the moment it would have named a file of its own.
  temp_force_named_for_tests(true);
  temp_set_test_hook([](int moment, const char*, int) {
    if (moment == TEMP_AT_NAMED) raise(SIGKILL);
  });
  // A result of 0 means the child exited with the check's success; had the check reached the named
  // moment, SIGKILL would have made bounded return -1.
  const int ended = bounded([&] {
    context ctx(3);
    return parse_config_text(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), kText.c_str());
  });
  temp_set_test_hook(nullptr);
  temp_force_named_for_tests(false);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(names_in(tmp_, "cfg_").empty());

  // TMPDIR now names a folder that does not exist; the check must still pass and must not create
  // it. TearDown restores TMPDIR.
  const std::string gone = tmp_ + "/missing";
  setenv("TMPDIR", gone.c_str(), 1);
  context ctx(3);
  EXPECT_EQ(parse_config_text(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), kText.c_str()), 0)
      << messages(ctx);
  EXPECT_FALSE(exists(gone));
}

TEST_F(CfgFiles, NewPathNeedsAParsedContext) {
  context ctx(3);
  char* p = nullptr;
  // A context that has parsed nothing has no handler and gets 2; after a parse the path is the
  // text format's file even though no file exists yet.
  EXPECT_EQ(get_new_config_path(ctx, fs_.c_str(), &p), 2);
  EXPECT_EQ(cfgtest::errors_of(ctx).back(),
            "No format handler found for config " + fs_ +
                " - it must be successfully parsed before calling get_new_config_path()");
  context parsed(3);
  EXPECT_EQ(parse_config_text(parsed, CONFIG_MODE_ADMIN, fs_.c_str(), kText.c_str()), 0);
  EXPECT_EQ(get_new_config_path(parsed, fs_.c_str(), &p), 0);
  EXPECT_EQ(std::string(p), path());
  free(p);
}

TEST_F(CfgFiles, CheckOnlyTexts) {
  context ctx(3);
  EXPECT_EQ(parse_config_text(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), kText.c_str()), 0);
  context bad(3);
  // One unknown line makes the check return 1 with a single error naming its line; neither check
  // creates the configuration file.
  EXPECT_EQ(parse_config_text(bad, CONFIG_MODE_ADMIN, fs_.c_str(), ("Debug Yes\n" + kText).c_str()),
            1);
  EXPECT_EQ(cfgtest::errors_of(bad), std::vector<std::string>{"line 1: syntax error"});
  EXPECT_FALSE(exists(path()));
}

TEST_F(CfgFiles, InstallsANewFile) {
  context ctx(3);
  EXPECT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), kText.c_str()), 0) << messages(ctx);
  EXPECT_EQ(read(path()), kText);
  // No history copy: there was no old file to keep. The new file gets mode 0600.
  EXPECT_TRUE(names_in(history()).empty());
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CfgFiles, ReplacesAndKeepsTheOldFileInHistory) {
  write(path(), kText);
  // The old file's mode 0640 must reach its history copy, while the new file holds the new text.
  chmod(path().c_str(), 0640);
  std::string next = "MaxLogs 9\n" + kText;
  context ctx(3);
  EXPECT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), next.c_str()), 0) << messages(ctx);
  EXPECT_EQ(read(path()), next);
  auto backups = names_in(history());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(fs_ + R"(\.cfg\.\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
  EXPECT_EQ(read(history() + "/" + backups[0]), kText);
  struct stat st;
  ASSERT_EQ(stat((history() + "/" + backups[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A backup is the file byte for byte, whatever bytes it holds: a zero byte
// does not end the copy.
TEST_F(CfgFiles, BackupIsTheFileByteForByte) {
  // 257 bytes: a NUL at 254, 0xFF at 255 and a newline at 256, so a copy that stops at a zero byte
  // or translates bytes is caught.
  std::string bytes(257, 'x');
  bytes[254] = '\0';
  bytes[255] = '\xff';
  bytes[256] = '\n';
  write(path(), bytes);
  context ctx(3);
  char* old = nullptr;
  // old receives the original's path, freed by the caller; the original stays, so the backup is a
  // copy, not a move.
  EXPECT_EQ(config_backup(ctx, fs_.c_str(), &old), 0) << messages(ctx);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(std::string(old), path());
  free(old);
  auto backups = names_in(history());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read(history() + "/" + backups[0]), bytes);
  EXPECT_EQ(read(path()), bytes);
}

TEST_F(CfgFiles, RefusedReplacementsLeaveTheFile) {
  // The old file has two disks, so kText with one is refused for the decrease; each refusal must
  // leave the file as it was and no history copy.
  const std::string old_text = cfgtest::kMinimalBody + std::string("[Disk spare]\nType dt\n");
  write(path(), old_text);
  const struct {
    const char* description;
    std::string text;
    int result;
    const char* error;
  } cases[] = {
      {"disk removed", kText, -1, "The total number of disks in the configuration has decreased."},
      {"errors", "Debug Yes\n" + old_text, 1, "line 1: syntax error"},
      {"xml", "<?xml version=\"1.0\"?>", -1, "Config file format unknown"},
  };
  for (const auto& c : cases) {
    context ctx(3);
    EXPECT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), c.text.c_str()), c.result)
        << c.description;
    EXPECT_EQ(cfgtest::errors_of(ctx).front(), c.error) << c.description;
    EXPECT_EQ(read(path()), old_text) << c.description;
    EXPECT_TRUE(names_in(history()).empty()) << c.description;
  }
  context ctx(3);
  // A refused name gives 22 and a null context -1, before any file is touched.
  EXPECT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, "bad name", kText.c_str()), 22);
  EXPECT_EQ(write_config(nullptr, CONFIG_MODE_ADMIN, fs_.c_str(), kText.c_str()), -1);
}

// A clock the tests move by hand, so that each history copy gets its own
// second.
int64_t g_now = 1700000000;
int64_t test_clock() { return g_now; }

// Installs the test clock for its scope and clears it at the end, so later tests are not held to a
// fixed time.
struct clock_override {
  clock_override() { xr_clock_set_for_test(test_clock); }
  ~clock_override() { xr_clock_set_for_test(nullptr); }
};

// Every name a configuration is installed under lives its whole life: the
// file is replaced (each replacement keeping a history copy
// "<name>.cfg.<time>", the longest file made from the name) and removed.
TEST_F(CfgFiles, AnInstalledNameLivesItsWholeLife) {
  clock_override clock;
  // The longest installable name; three writes install once and replace twice (two copies), the
  // removal keeps a third copy: three in all.
  fs_ = std::string(CONFIG_FSNAME_INSTALL_MAX, 'n');
  const std::string texts[] = {kText, "MaxLogs 9\n" + kText, "MaxLogs 7\n" + kText};
  for (const std::string& t : texts) {
    ++g_now;
    context ctx(3);
    ASSERT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), t.c_str()), 0) << messages(ctx);
    EXPECT_EQ(read(path()), t);
  }
  ++g_now;
  context ctx(3);
  ASSERT_EQ(remove_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str()), 0) << messages(ctx);
  EXPECT_FALSE(exists(path()));
  const auto copies = names_in(history());
  ASSERT_EQ(copies.size(), 3u);
  // 231 + ".cfg." (5) + a 19-character time gives 255, so the longest name makes copies exactly
  // CONFIG_LEAF_MAX long.
  for (const std::string& c : copies) EXPECT_EQ(c.size(), CONFIG_LEAF_MAX) << c;
}

// A longer name is refused, with the reason, before anything is written:
// installed once, it could never be replaced or removed.
TEST_F(CfgFiles, ANameThatCannotLiveIsNotInstalled) {
  const struct {
    size_t length;
    const char* part;  // of the message
  } cases[] = {
      {CONFIG_FSNAME_INSTALL_MAX + 1, "the name of its history copy would be 256 characters long"},
      {251, "the name of its history copy would be 275 characters long"},
      {252, "the name of its configuration file would be 256 characters long"},
      {CONFIG_FSNAME_MAX, "the name of its configuration file would be 259 characters long"},
  };
  for (const auto& c : cases) {
    fs_ = std::string(c.length, 'x');
    context ctx(3);
    // Each refusal returns 38 with one error and leaves neither the configuration file nor the
    // name's data folder.
    EXPECT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), kText.c_str()), 38) << c.length;
    ASSERT_EQ(cfgtest::errors_of(ctx).size(), 1u) << messages(ctx);
    const std::string error = cfgtest::errors_of(ctx).front();
    EXPECT_EQ(error.rfind("File system name '" + fs_ + "' cannot be installed: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.part), std::string::npos) << error;
    EXPECT_NE(error.find("names of at most 231 characters can be installed"), std::string::npos)
        << error;
    EXPECT_FALSE(exists(path())) << c.length;
    EXPECT_FALSE(exists(xrfs_test::install_root() + "/data/" + fs_)) << c.length;
  }
}

// A name stored before (by an installation that allowed it) is still read,
// checked and removed, its history copy carrying as much of the name as a
// file name holds; it is not installed again.
TEST_F(CfgFiles, AStoredLongNameIsStillReadAndRemoved) {
  clock_override clock;
  ++g_now;
  // 240 characters: its file name (244) is still readable, but its copy name would be 264, so it
  // cannot be installed.
  fs_ = std::string(240, 's');
  write(path(), kText);
  context parsed(3);
  EXPECT_EQ(parse_config_file(parsed, CONFIG_MODE_SERVER, fs_.c_str(), path().c_str()), 0)
      << messages(parsed);
  char* text = nullptr;
  EXPECT_EQ(read_config_file(parsed, fs_.c_str(), &text), 0);
  EXPECT_EQ(text != nullptr ? std::string(text) : "", kText);
  free(text);
  context again(3);
  // Refused with 38, and the stored text stays.
  EXPECT_EQ(write_config(again, CONFIG_MODE_ADMIN, fs_.c_str(), ("MaxLogs 9\n" + kText).c_str()),
            38);
  EXPECT_EQ(read(path()), kText);
  context removal(3);
  ASSERT_EQ(remove_config(removal, CONFIG_MODE_ADMIN, fs_.c_str()), 0) << messages(removal);
  EXPECT_FALSE(exists(path()));
  const auto copies = names_in(history());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].size(), CONFIG_LEAF_MAX);
  // The copy keeps the first 231 characters of the name, then ".cfg." and the time: 255
  // characters.
  EXPECT_EQ(copies[0].rfind(fs_.substr(0, 231) + ".cfg.", 0), 0u) << copies[0];
  EXPECT_EQ(read(history() + "/" + copies[0]), kText);
}

// An installation and a removal touch the file system's own files only:
// files of the configuration folder that the library did not make for this
// file (whatever their names look like) stay as they are.
TEST_F(CfgFiles, ChangesTouchNoOtherFile) {
  // Names that resemble temporary files, backups or other configurations; each must be unchanged
  // after a replacement and a removal.
  const std::vector<std::string> others = {"cfg_backup", "cfg_202401", "cfg_x", "fsmlist",
                                           "other.cfg.tmpAbC123"};
  for (const std::string& n : others) write(config_dir_ + "/" + n, "kept " + n + "\n");
  write(path(), kText);
  clock_override clock;
  {
    ++g_now;
    context ctx(3);
    EXPECT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), ("MaxLogs 9\n" + kText).c_str()),
              0)
        << messages(ctx);
  }
  {
    ++g_now;
    context ctx(3);
    EXPECT_EQ(remove_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str()), 0) << messages(ctx);
  }
  for (const std::string& n : others) {
    EXPECT_EQ(read(config_dir_ + "/" + n), "kept " + n + "\n") << n;
    // Removed here: TearDown removes only names beginning with fs_, and its check would fail on
    // the "cfg_" files.
    unlink((config_dir_ + "/" + n).c_str());
  }
}

TEST_F(CfgFiles, BackupOfTheSameSecondStopsTheInstallation) {
  write(path(), kText);
  // Backups named for this second and the next few already exist.
  ASSERT_EQ(system(("mkdir -p '" + history() + "'").c_str()), 0);
  // Copies named for this second and the next two, so even a clock that ticks during the install
  // finds its name taken; the real clock is used here.
  time_t now = time(nullptr);
  for (int i = 0; i < 3; ++i) {
    time_t t = now + i;
    struct tm tm_local;
    localtime_r(&t, &tm_local);
    char name[128];
    strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S", &tm_local);
    write(history() + "/" + fs_ + ".cfg." + name, "older backup\n");
  }
  context ctx(3);
  std::string next = "MaxLogs 9\n" + kText;
  // The install stops with 17 and a "File exists" error, leaving the file and every older copy
  // untouched.
  EXPECT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), next.c_str()), 17);
  EXPECT_EQ(read(path()), kText);
  ASSERT_FALSE(cfgtest::errors_of(ctx).empty());
  EXPECT_TRUE(std::regex_match(cfgtest::errors_of(ctx).back(),
                               std::regex("Internal error when opening .*: File exists")))
      << messages(ctx);
  for (const auto& n : names_in(history())) EXPECT_EQ(read(history() + "/" + n), "older backup\n");
}

TEST_F(CfgFiles, HistoryFolderBlockedByAFile) {
  // Set before any file is made, so TearDown cleans this name's files.
  fs_ = "blockedfs";
  write(path(), kText);
  std::string data_fs = xrfs_test::install_root() + "/data/" + fs_;
  // A plain file where the name's data folder goes keeps the history folder from being made, so
  // the replacement is refused with 22 and the old file stays.
  write(data_fs, "not a folder");
  context ctx(3);
  EXPECT_EQ(write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), ("MaxLogs 9\n" + kText).c_str()), 22);
  EXPECT_EQ(cfgtest::errors_of(ctx).back(),
            "Unable to create '" + data_fs + "' directory - path exists but it is not a directory");
  EXPECT_EQ(read(path()), kText);
  // TearDown does not clean the data folder, so the blocking file goes here.
  unlink(data_fs.c_str());
}

TEST_F(CfgFiles, FailedTemporaryWriteLeavesNothing) {
  write(path(), kText);
  // Over 8192 bytes, past the 4096-byte file size limit set below.
  std::string big = kText + "# " + std::string(8192, 'x') + "\n";
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ign = {}, old_action = {};
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_action);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  context ctx(3);
  int rc = write_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str(), big.c_str());
  context check(3);
  int rc2 = parse_config_text(check, CONFIG_MODE_ADMIN, fs_.c_str(), big.c_str());
  // The limit and the handler are restored before any assertion, so nothing written afterwards is
  // cut by the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_action, nullptr);
  // The install and the check fail alike with 27, and the old file stays.
  EXPECT_EQ(rc, 27);
  EXPECT_EQ(rc2, 27);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"Unable to write buffer to tempfile: File too large"});
  EXPECT_EQ(read(path()), kText);
}

TEST_F(CfgFiles, Remove) {
  context ctx(3);
  // A missing file gives 2 and an error; removing an existing file keeps one history copy with its
  // text.
  EXPECT_EQ(remove_config(ctx, CONFIG_MODE_ADMIN, fs_.c_str()), 2);
  EXPECT_EQ(cfgtest::errors_of(ctx).back(),
            "Unable to remove config file for " + fs_ + ": file not found");
  write(path(), kText);
  context ctx2(3);
  EXPECT_EQ(remove_config(ctx2, CONFIG_MODE_ADMIN, fs_.c_str()), 0) << messages(ctx2);
  EXPECT_FALSE(exists(path()));
  auto backups = names_in(history());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read(history() + "/" + backups[0]), kText);
}

TEST_F(CfgFiles, TemplatesAndOtherFormats) {
  context ctx(3);
  char* text = nullptr;
  // 22 with an output pointer, -1 without one.
  EXPECT_EQ(get_default_config_text(ctx, fs_.c_str(), &text), 22);
  EXPECT_EQ(get_default_config_text(ctx, fs_.c_str(), nullptr), -1);

  EXPECT_EQ(config_to_default_format(ctx, fs_.c_str(), &text), -1);
  EXPECT_EQ(cfgtest::errors_of(ctx).back(), "Unable to find config file for " + fs_);
  write(path(), kText);
  context ctx2(3);
  // With a file present the conversion still fails, finding no default handler, and leaves the
  // context in admin mode.
  EXPECT_EQ(config_to_default_format(ctx2, fs_.c_str(), &text), -1);
  EXPECT_EQ(ctx2->mode, CONFIG_MODE_ADMIN);
  EXPECT_EQ(cfgtest::errors_of(ctx2).back(), "Default format handler not found - aborting");

  // Writing the parsed context through the text format by name.
  std::string out = xrfs_test::base_dir() + "/as.cfg";
  int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // ctx2 parsed the file, so it can be written by format name: XML is not registered and gives -1,
  // while ASCII writes the sections, the stripe group among them.
  EXPECT_EQ(config_write_fd_as(ctx2, "XML", fd), -1);
  EXPECT_EQ(config_write_fd_as(ctx2, "ASCII", fd), 0);
  close(fd);
  EXPECT_NE(read(out).find("[StripeGroup sg0]\n"), std::string::npos);
}

}  // namespace
