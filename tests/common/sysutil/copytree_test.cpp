// copy_tree: nested copies, overwriting, vanishing entries, paths that do not
// fit, and symbolic links that must not be followed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "common/base/alloc.h"
#include "common/sysutil/sysutil.h"
#include "common/sysutil/tempfiles.h"
#include "support/fifo_wait.h"
#include "sysutil_fixture.h"
#include "winsim/status.h"

namespace {

namespace fs = std::filesystem;
using sysutil_test::read_file;
using sysutil_test::test_dir;
using sysutil_test::write_file;

// Swaps the allocation hook for the duration of a test.
class HookScope {
 public:
  explicit HookScope(alloc_hook_fn hook) : saved_(lib_hooks.alloc_hook) {
    lib_hooks.alloc_hook = hook;
  }
  ~HookScope() { lib_hooks.alloc_hook = saved_; }

 private:
  alloc_hook_fn saved_;
};

TEST(CopyTree, NestedTreeIntoNewAndExistingTarget) {
  std::string dir = test_dir();
  fs::create_directories(dir + "/src/data/sub/deeper");
  write_file(dir + "/src/data/top.cfg", "top");
  write_file(dir + "/src/data/sub/mid", "middle");
  write_file(dir + "/src/data/sub/deeper/leaf", std::string(100000, 'z'));
  chmod((dir + "/src/data/top.cfg").c_str(), 0640);

  // "data" is created inside the target, which is created when missing.
  fs::create_directories(dir + "/existing");
  for (const char* target : {"newtarget", "existing"}) {
    std::string t = dir + "/" + target;
    ASSERT_EQ(copy_tree(t.c_str(), (dir + "\\src\\data").c_str()), 0) << target;
    EXPECT_EQ(read_file(t + "/data/top.cfg"), "top");
    EXPECT_EQ(read_file(t + "/data/sub/mid"), "middle");
    EXPECT_EQ(read_file(t + "/data/sub/deeper/leaf"), std::string(100000, 'z'));
    EXPECT_EQ(fs::status(t + "/data/top.cfg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  // Only the target folder itself is created, not its parents.
  EXPECT_NE(copy_tree((dir + "\\no\\target").c_str(), (dir + "/src/data").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir + "/no"));
}

TEST(CopyTree, OverwritesExistingFiles) {
  std::string dir = test_dir();
  fs::create_directories(dir + "/src/data");
  fs::create_directories(dir + "/t/data");
  write_file(dir + "/src/data/f", "new");
  write_file(dir + "/t/data/f", "old and longer");
  write_file(dir + "/t/data/keep", "untouched");
  ASSERT_EQ(copy_tree((dir + "/t").c_str(), (dir + "/src/data").c_str()), 0);
  EXPECT_EQ(read_file(dir + "/t/data/f"), "new");
  EXPECT_EQ(read_file(dir + "/t/data/keep"), "untouched");
  // No temporary is left behind.
  int count = 0;
  for (const auto& e : fs::directory_iterator(dir + "/t/data")) (void)e, ++count;
  EXPECT_EQ(count, 2);
}

// Entries that disappear between the listing and their copy are skipped.
std::string g_vanish_root;
int g_vanish_calls;
void* vanish_hook(size_t a, size_t n, const char* s, int l) {
  // The second work area belongs to the copy of "sub": by then the parent
  // listing is under way. Remove "sub" itself and every file of the parent.
  if (++g_vanish_calls == 2) {
    fs::remove_all(g_vanish_root + "/sub");
    for (int i = 0; i < 40; ++i) fs::remove(g_vanish_root + "/f" + std::to_string(i));
  }
  return alloc_aligned(a, n, s, l);
}

TEST(CopyTree, SkipsVanishedEntries) {
  std::string dir = test_dir();
  g_vanish_root = dir + "/src/data";
  g_vanish_calls = 0;
  fs::create_directories(g_vanish_root + "/sub");
  write_file(g_vanish_root + "/sub/inner", "x");
  for (int i = 0; i < 40; ++i) write_file(g_vanish_root + "/f" + std::to_string(i), "v");
  {
    HookScope scope(vanish_hook);
    EXPECT_EQ(copy_tree((dir + "/t").c_str(), g_vanish_root.c_str()), 0);
  }
  EXPECT_EQ(g_vanish_calls, 2);
  EXPECT_FALSE(fs::exists(dir + "/t/data/sub/inner"));
  for (const auto& e : fs::directory_iterator(dir + "/t/data"))
    if (e.path().filename() != "sub") {
      EXPECT_EQ(read_file(e.path()), "v") << e.path();
    }
}

// The target folder removed under the copy is a failure, not a vanished
// source entry: the copy must not report success with nothing written.
std::string g_target_root;
int g_target_calls;
void* target_vanish_hook(size_t a, size_t n, const char* s, int l) {
  if (++g_target_calls == 2) fs::remove_all(g_target_root);
  return alloc_aligned(a, n, s, l);
}

TEST(CopyTree, TargetRemovedUnderTheCopyIsAFailure) {
  std::string dir = test_dir();
  fs::create_directories(dir + "/src/data/sub");
  write_file(dir + "/src/data/sub/inner", "x");
  for (int i = 0; i < 10; ++i) write_file(dir + "/src/data/f" + std::to_string(i), "v");
  g_target_root = dir + "/t";
  g_target_calls = 0;
  {
    HookScope scope(target_vanish_hook);
    EXPECT_EQ(copy_tree(g_target_root.c_str(), (dir + "/src/data").c_str()),
              ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(g_target_calls, 2);
  // The source is untouched.
  EXPECT_EQ(read_file(dir + "/src/data/sub/inner"), "x");
}

TEST(CopyTree, PathTooLongIsRefusedNotCut) {
  std::string dir = test_dir();
  // The names' lengths are taken from the test folder's (TMPDIR's varies).
  ASSERT_LT(dir.size() + 11, size_t{COPY_TREE_PATH_SIZE}) << dir;
  std::string name(std::min<size_t>(100, COPY_TREE_PATH_SIZE - 11 - dir.size()), 'n');
  fs::create_directories(dir + "/src/data");
  write_file(dir + "/src/data/" + name, "payload");
  // The target side does not fit in 260 characters: deep target folder.
  std::string target =
      dir + "/" + std::string(std::min<size_t>(200, COPY_TREE_PATH_SIZE + 40 - dir.size() - 7 - name.size()), 'T');
  ASSERT_LT(dir.size() + 10 + name.size(), COPY_TREE_PATH_SIZE);  // the source side fits
  ASSERT_GE(target.size() + 6 + name.size(), COPY_TREE_PATH_SIZE);
  EXPECT_EQ(copy_tree(target.c_str(), (dir + "/src/data").c_str()), ERROR_FILENAME_EXCED_RANGE);
  // Nothing was written under a cut name.
  EXPECT_TRUE(fs::is_empty(target + "/data"));

  // The source side does not fit.
  std::string long_name(250, 'm');
  write_file(dir + "/src/data/" + long_name, "x");
  EXPECT_EQ(copy_tree((dir + "/t").c_str(), (dir + "/src/data").c_str()),
            ERROR_FILENAME_EXCED_RANGE);

  // A target inside its own source would copy what it has just written,
  // again and again: it is refused before anything is made, spelled directly
  // or through a link to the source.
  fs::remove(dir + "/src/data/" + long_name);
  fs::remove(dir + "/src/data/" + name);
  fs::create_directory_symlink(dir + "/src", dir + "/via");
  const std::string into_itself[][2] = {
      {dir + "/src/data/in", dir + "/src/data"},
      {dir + "/src", dir + "/src/data/.."},
      {dir + "/via/data/in", dir + "/src/data"},
      {dir + "/src/data/in", dir + "/via/data"},
  };
  for (const auto& c : into_itself) {
    SCOPED_TRACE(c[0] + " <- " + c[1]);
    EXPECT_EQ(copy_tree(c[0].c_str(), c[1].c_str()), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(fs::exists(dir + "/src/data/in"));
    EXPECT_FALSE(fs::exists(dir + "/src/src"));
  }
}

TEST(CopyTree, SymbolicLinksAreCopiedNotFollowed) {
  std::string dir = test_dir();
  fs::create_directories(dir + "/outside");
  write_file(dir + "/outside/secret", "s");
  fs::create_directories(dir + "/src/data");
  write_file(dir + "/src/data/f", "f");
  fs::create_directory_symlink(dir + "/outside", dir + "/src/data/out");
  fs::create_directory_symlink(".", dir + "/src/data/loop");
  fs::create_symlink("f", dir + "/src/data/flink");
  // An old file where the copy puts a link is replaced by the link.
  fs::create_directories(dir + "/t/data");
  write_file(dir + "/t/data/flink", "old");

  ASSERT_EQ(copy_tree((dir + "/t").c_str(), (dir + "/src/data").c_str()), 0);
  EXPECT_TRUE(fs::is_symlink(dir + "/t/data/out"));
  EXPECT_EQ(fs::read_symlink(dir + "/t/data/out"), dir + "/outside");
  EXPECT_TRUE(fs::is_symlink(dir + "/t/data/loop"));
  EXPECT_EQ(fs::read_symlink(dir + "/t/data/loop"), ".");
  EXPECT_TRUE(fs::is_symlink(dir + "/t/data/flink"));
  EXPECT_EQ(read_file(dir + "/t/data/flink"), "f");
  // The outside folder was not copied into the target.
  EXPECT_FALSE(fs::exists(dir + "/t/data/secret"));
  EXPECT_EQ(read_file(dir + "/outside/secret"), "s");
}

// A name is the bytes it is: a backslash in it is no separator, on either
// side of the copy.
TEST(CopyTree, NamesAreCopiedAsTheirBytes) {
  std::string dir = test_dir();
  fs::create_directories(dir + "/src/data/dir\\name");
  write_file(dir + "/src/data/back\\slash", "b");
  write_file(dir + "/src/data/dir\\name/in\\side", "i");
  fs::create_directories(dir + "/src/data/back");  // what a separator would name
  ASSERT_EQ(copy_tree((dir + "/t").c_str(), (dir + "/src/data").c_str()), 0);
  EXPECT_EQ(read_file(dir + "/t/data/back\\slash"), "b");
  EXPECT_EQ(read_file(dir + "/t/data/dir\\name/in\\side"), "i");
  EXPECT_TRUE(fs::is_empty(dir + "/t/data/back"));
  EXPECT_FALSE(fs::exists(dir + "/t/data/dir"));
}

// Every folder the copy makes or enters in the target must be a folder: a
// link there (even to a folder) would put the files somewhere else, and a
// file there leaves no folder to copy into. Either fails the copy, and
// nothing is written through the link.
TEST(CopyTree, ATargetNameHeldByALinkOrAFileFailsTheCopy) {
  std::string dir = test_dir();
  fs::create_directories(dir + "/src/data/empty");
  fs::create_directories(dir + "/src/data/sub");
  write_file(dir + "/src/data/f", "f");
  write_file(dir + "/src/data/sub/g", "g");
  fs::create_directories(dir + "/elsewhere");
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;  // given the target folder
  } cases[] = {
      {"the copied folder is a link to another folder",
       [&](const std::string& t) { fs::create_directory_symlink(dir + "/elsewhere", t + "/data"); }},
      {"a nested folder is a link to another folder",
       [&](const std::string& t) {
         fs::create_directories(t + "/data");
         fs::create_directory_symlink(dir + "/elsewhere", t + "/data/sub");
       }},
      {"an empty folder's name is held by a file",
       [&](const std::string& t) {
         fs::create_directories(t + "/data");
         write_file(t + "/data/empty", "not a folder");
       }},
      {"a link to nowhere in place of the copied folder",
       [&](const std::string& t) { fs::create_directory_symlink(dir + "/nowhere", t + "/data"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = dir + "/t" + std::to_string(++n);
    fs::create_directories(t);
    c.make(t);
    EXPECT_EQ(copy_tree(t.c_str(), (dir + "/src/data").c_str()), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(fs::is_empty(dir + "/elsewhere")) << "the copy went through the link";
    EXPECT_FALSE(fs::exists(dir + "/nowhere"));
  }
}

// A file the listing showed, replaced by a pipe just before the copy opens
// it: the copy neither waits on the pipe nor reports the entry copied.
std::string g_swapped;
void swap_for_pipe(int moment, const char* host_path, int) {
  if (moment != TEMP_AT_SOURCE || g_swapped != host_path) return;
  fs::remove(host_path);
  mkfifo(host_path, 0600);
}

TEST(CopyTree, AFileReplacedByAPipeBeforeItIsOpenedIsNotWaitedOn) {
  std::string dir = test_dir();
  fs::create_directories(dir + "/src/data");
  write_file(dir + "/src/data/f", "f");
  g_swapped = dir + "/src/data/f";
  temp_set_test_hook(swap_for_pipe);
  int rc = 0;
  const bool in_time = xrfs_test::ends_without_fifo_peer(
      g_swapped, [&] { rc = copy_tree((dir + "/t").c_str(), (dir + "/src/data").c_str()); });
  temp_set_test_hook(nullptr);
  EXPECT_TRUE(in_time) << "the copy waited on the pipe";
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(dir + "/t/data/f"));
}

TEST(CopyTree, Failures) {
  std::string dir = test_dir();
  // A source folder that cannot be listed.
  EXPECT_EQ(copy_tree((dir + "/t").c_str(), (dir + "/nothere").c_str()), ERROR_FILE_NOT_FOUND);
  // The target is a file.
  write_file(dir + "/file", "");
  fs::create_directories(dir + "/src/data");
  EXPECT_NE(copy_tree((dir + "/file").c_str(), (dir + "/src/data").c_str()), 0);
  // No memory for the work area.
  HookScope scope([](size_t, size_t, const char*, int) -> void* { return nullptr; });
  EXPECT_EQ(copy_tree((dir + "/t").c_str(), (dir + "/src/data").c_str()),
            ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
