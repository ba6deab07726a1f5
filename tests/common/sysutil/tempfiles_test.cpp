// Temporary files beside a replaced file: a sweep of another writer never
// takes a temporary that its writer holds or is about to hold, whatever
// happens between the sweep's steps.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/sysutil/tempfiles.h"
#include "sysutil_fixture.h"

namespace {

using sysutil_test::read_file;
using sysutil_test::test_dir;
using sysutil_test::write_file;

// What the hooks below act on; one test at a time.
std::string g_dir;
int g_held = -1;
int g_mode = 0;

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool locked_by_someone(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

class TempFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    g_dir = test_dir();
    g_held = -1;
  }
  void TearDown() override {
    temp_set_test_hook(nullptr);
    temp_force_named_for_tests(false);
    if (g_held >= 0) close(g_held);
    g_held = -1;
  }
};

// While a sweep has a leftover open but not yet locked, the leftover's
// writer renames it into place and makes its next temporary under the same
// name, held. The sweep's lock then succeeds on the renamed file; the name
// it opened now belongs to the live temporary, which must stay.
void writer_renames_and_starts_again(int moment, const char* host_path, int) {
  if (moment != TEMP_AT_SWEEP_LOCK) return;
  temp_set_test_hook(nullptr);
  ASSERT_EQ(rename(host_path, (g_dir + "/list").c_str()), 0);
  std::string made;
  g_held = temp_create(g_dir, [](int i) { return i == 0 ? std::string("list~") : std::string(); },
                       0600, &made);
  ASSERT_GE(g_held, 0) << strerror(errno);
  ASSERT_EQ(write(g_held, "live", 4), 4);
}

TEST_F(TempFilesTest, SweepLeavesANameThatChangedHandsWhileItLocked) {
  write_file(g_dir + "/list~", "previous");
  temp_set_test_hook(writer_renames_and_starts_again);
  temp_sweep(g_dir, [](const char* name) { return strcmp(name, "list~") == 0; });
  ASSERT_GE(g_held, 0);
  EXPECT_EQ(read_file(g_dir + "/list"), "previous");
  EXPECT_EQ(inode_of(g_dir + "/list~"), inode_of(g_held)) << "the live temporary was removed";
  EXPECT_EQ(read_file(g_dir + "/list~"), "live");

  // Once its writer is gone, the next sweep removes it.
  close(g_held);
  g_held = -1;
  temp_sweep(g_dir, [](const char* name) { return strcmp(name, "list~") == 0; });
  EXPECT_EQ(inode_of(g_dir + "/list~"), ino_t(0));
}

// Another writer's sweep runs between a named temporary's creation and its
// lock: it removes the name (mode 1) or holds it at that moment (mode 2).
void other_sweep_at_named(int moment, const char* host_path, int) {
  if (moment != TEMP_AT_NAMED) return;
  temp_set_test_hook(nullptr);
  if (g_mode == 1) {
    temp_sweep(g_dir, [](const char*) { return true; });
    return;
  }
  g_held = open(host_path, O_RDONLY);
  ASSERT_GE(g_held, 0);
  ASSERT_EQ(flock(g_held, LOCK_EX | LOCK_NB), 0);
}

TEST_F(TempFilesTest, NamedTemporaryTakenByASweepBeforeItsLockIsNotUsed) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode == 1 ? "the sweep removed the name" : "the sweep held the file");
    SetUp();
    g_mode = mode;
    temp_force_named_for_tests(true);
    temp_set_test_hook(other_sweep_at_named);
    std::string made;
    int fd = temp_create(
        g_dir, [](int i) { return i < 3 ? "t" + std::to_string(i) : std::string(); }, 0600, &made);
    ASSERT_GE(fd, 0) << strerror(errno);
    // What the writer got is named, its own and held.
    EXPECT_EQ(made, "t1");
    EXPECT_EQ(inode_of(g_dir + "/" + made), inode_of(fd));
    EXPECT_TRUE(locked_by_someone(g_dir + "/" + made));
    close(fd);
    TearDown();
  }
}

}  // namespace
