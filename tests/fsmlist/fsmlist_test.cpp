// The FSM list model: reading entries and priorities, editing, saving the
// exact file text atomically, unsaved edits and changes made on disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/sysutil/tempfiles.h"
#include "fsmlist/fsmlist.h"
#include "support/test_env.h"
#include "winsim/status.h"

namespace {

namespace fs = std::filesystem;

class FsmListTest : public testing::Test {
 protected:
  void SetUp() override {
    config_ = xrfs_test::install_root() + "/config";
    path_ = config_ + "/fsmlist";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config_, ec)) fs::remove_all(e.path(), ec);
  }
  void TearDown() override {
    FsmListClose(&list_, 0);
    FileFailNextWriteForTests(0);
    temp_set_test_hook(nullptr);
  }

  void write_file(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string read_file() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Gives the file a chosen modification time, so tests need not wait for
  // the clock to move.
  void set_mtime(time_t seconds, long nanoseconds = 0) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  void open_with(const std::string& text) {
    write_file(text);
    ASSERT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), 0);
  }
  FsmListItem entry(int n) {
    FsmListItem item;
    EXPECT_EQ(FsmListGetEntry(list_, n, &item), 0) << n;
    return item;
  }
  int count() {
    FsmListItem item;
    int n = 0;
    while (FsmListGetEntry(list_, n, &item) != FSMLIST_NO_ENTRY) ++n;
    return n;
  }
  static FsmListItem item_of(const char* name, int priority, const char* comment = "") {
    FsmListItem item;
    memset(&item, 0, sizeof item);
    snprintf(item.name, sizeof item.name, "%s", name);
    item.priority = priority;
    snprintf(item.comment, sizeof item.comment, "%s", comment);
    return item;
  }

  std::string config_;
  std::string path_;
  FsmList* list_ = nullptr;
};

TEST_F(FsmListTest, MissingFileIsCreatedEmpty) {
  ASSERT_FALSE(fs::exists(path_));
  ASSERT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), 0);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(count(), 0);
  FsmListItem item;
  EXPECT_EQ(FsmListGetEntry(list_, 0, &item), FSMLIST_NO_ENTRY);
  EXPECT_EQ(item.index, 0);
  EXPECT_EQ(FsmListModified(list_), 0);

  char path[512];
  ASSERT_EQ(FsmListPath(path, sizeof path), 0);
  EXPECT_EQ(std::string(path), path_);
}

TEST_F(FsmListTest, OpenWithoutCreateFailsForMissingFileAndLeavesNoModel) {
  list_ = reinterpret_cast<FsmList*>(1);  // must be cleared
  EXPECT_EQ(FsmListOpen(&list_, FILE_OPEN_READ | FILE_OPEN_WRITE), 2);
  EXPECT_EQ(list_, nullptr);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(FsmListTest, PriorityIsFirstNumberInRange) {
  struct Case {
    const char* line;
    int priority;
  } cases[] = {
      {"fs1", 0},           {"fs1 . 5", 5},          {"fs1 5", 5},
      {"fs1 x 12", 12},     {"fs1 . 40000", 0},      {"fs1 40000 7", 7},
      {"fs1 -3", 0},        {"fs1 0x10", 16},        {"fs1\t=\t9", 9},
      {"fs1 . 32767", 32767}, {"fs1 . 0", 0},
      // A value beyond 32 bits is out of range, not its low bits.
      {"fs1 4294967301", 0},
  };
  for (const Case& c : cases) {
    open_with(std::string(c.line) + "\r\n");
    FsmListItem item = entry(0);
    EXPECT_STREQ(item.name, "fs1") << c.line;
    EXPECT_EQ(item.priority, c.priority) << c.line;
    FsmListClose(&list_, 0);
  }
}

TEST_F(FsmListTest, LinesCommentsAndBlankLinesAreNumbered) {
  open_with("# head\n\n\nfs1\r\n\"quoted name\" . 4 #c\nfs2 . 3 # main\n");
  ASSERT_EQ(count(), 4);
  FsmListItem head = entry(0);
  EXPECT_STREQ(head.name, "");
  EXPECT_EQ(head.priority, 0);
  EXPECT_STREQ(head.comment, "# head");
  EXPECT_STREQ(entry(1).name, "fs1");
  EXPECT_STREQ(entry(2).name, "quoted name");
  EXPECT_EQ(entry(2).priority, 4);
  FsmListItem fs2 = entry(3);
  EXPECT_STREQ(fs2.name, "fs2");
  EXPECT_EQ(fs2.priority, 3);
  EXPECT_STREQ(fs2.comment, "# main");
  EXPECT_EQ(fs2.index, 3);
}

// An item carries a whole name or none: two lines whose names are alike in
// their first 255 characters never show as one entry, a cut name is never
// found, and a change to another line writes them back as they were.
TEST_F(FsmListTest, NamesLongerThanAnItemAreRefusedAndKept) {
  std::string name(300, 'n');
  std::string comment = "#" + std::string(200, 'c');
  const std::string text =
      name + " . 2 " + comment + "\n" + name + "x . 3\n" + std::string(255, 'm') + " . 4 " + comment + "\n";
  open_with(text);
  FsmListItem item;
  for (int n : {0, 1}) {
    EXPECT_EQ(FsmListGetEntry(list_, n, &item), FSMLIST_BAD_LINE) << n;
    EXPECT_EQ(item.index, n);
    EXPECT_STREQ(item.name, "");
  }
  EXPECT_EQ(FsmListFind(list_, name.substr(0, 255).c_str(), &item), FSMLIST_NO_ENTRY);
  // A name of 255 characters fits; a comment is cut to the item.
  item = entry(2);
  EXPECT_EQ(std::string(item.name), std::string(255, 'm'));
  EXPECT_EQ(std::string(item.comment), comment.substr(0, 79));
  EXPECT_EQ(item.priority, 4);
  item.priority = 5;
  ASSERT_EQ(FsmListReplaceEntry(list_, 2, &item), 0);
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), name + " . 2 " + comment + "\n" + name + "x . 3\n" +
                             std::string(255, 'm') + " . 5 " + comment + "\r\n");
  // An item whose name does not end within it is refused, not cut.
  memset(item.name, 'q', sizeof item.name);
  EXPECT_EQ(FsmListPutEntry(list_, -1, &item), FSMLIST_BAD_LINE);
  EXPECT_EQ(count(), 3);
}

// A line's comment stays on its line: saved untouched, the line keeps its
// bytes; changed, it is written with its comment after its data, and reads
// back as one entry.
TEST_F(FsmListTest, CommentStaysOnItsLine) {
  open_with("fs1 . 2   # main\n");
  FsmListItem item = entry(0);
  EXPECT_STREQ(item.name, "fs1");
  EXPECT_EQ(item.priority, 2);
  EXPECT_STREQ(item.comment, "# main");
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "fs1 . 2   # main\n");
  item.priority = 3;
  ASSERT_EQ(FsmListReplaceEntry(list_, 0, &item), 0);
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "fs1 . 3 # main\r\n");

  FsmListClose(&list_, 0);
  ASSERT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), 0);
  ASSERT_EQ(count(), 1);
  EXPECT_STREQ(entry(0).name, "fs1");
  EXPECT_STREQ(entry(0).comment, "# main");
}

TEST_F(FsmListTest, PutEntryPlacesAndFormatsLines) {
  open_with("fs1\nfs2\n");
  FsmListItem a = item_of("first", 0);
  FsmListItem b = item_of("mid", 5, "# new");
  FsmListItem c = item_of("last", 32767);
  FsmListItem d = item_of("far", 1);
  ASSERT_EQ(FsmListPutEntry(list_, 0, &a), 0);
  ASSERT_EQ(FsmListPutEntry(list_, 2, &b), 0);   // before fs2
  ASSERT_EQ(FsmListPutEntry(list_, -1, &c), 0);
  ASSERT_EQ(FsmListPutEntry(list_, 99, &d), 0);  // past the end appends
  EXPECT_EQ(FsmListModified(list_), 1);
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "first\r\nfs1\nmid . 5 # new\r\nfs2\nlast . 32767\r\nfar . 1\r\n");
  EXPECT_EQ(FsmListModified(list_), 0);
}

TEST_F(FsmListTest, PutEntryRefusesWhatWouldNotReadBack) {
  open_with("fs1\n");
  struct Case {
    FsmListItem item;
    int status;
  } cases[] = {
      {item_of("fs2", 40000), FSMLIST_BAD_PRIORITY},
      {item_of("fs2", -1), FSMLIST_BAD_PRIORITY},
      {item_of("a\"b", 0), FSMLIST_BAD_LINE},
      {item_of("a\x93" "b", 0), FSMLIST_BAD_LINE},
      {item_of("#ab", 0), FSMLIST_BAD_LINE},
      {item_of("=ab", 0), FSMLIST_BAD_LINE},
      {item_of(" ab", 0), FSMLIST_BAD_LINE},
      {item_of("a\r\nb", 0), FSMLIST_BAD_LINE},
      {item_of("", 3), FSMLIST_BAD_LINE},
      {item_of("fs2", 0, "# one\r\nfs3"), FSMLIST_BAD_LINE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FsmListPutEntry(list_, -1, &c.item), c.status) << c.item.name;
    EXPECT_EQ(count(), 1) << c.item.name;
  }
  EXPECT_EQ(FsmListModified(list_), 0);
  // A comment-only line is fine.
  FsmListItem note = item_of("", 0, "# note");
  EXPECT_EQ(FsmListPutEntry(list_, -1, &note), 0);
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "fs1\n# note\r\n");
}

// A name holding a blank, a tab, '=' or '#' is written in quotes, as the
// format allows, and reads back as itself: listed, found, re-prioritised
// and written again, its line and the others' as they are.
TEST_F(FsmListTest, NamesHeldInQuotesGoThereAndBack) {
  for (const char* name : {"my fs", "a\tb", "a=b", "x#1", "a b=c#d"}) {
    SCOPED_TRACE(name);
    FsmListClose(&list_, 0);
    open_with("fs1 . 2\n");
    FsmListItem item = item_of(name, 3);
    ASSERT_EQ(FsmListPutEntry(list_, -1, &item), 0);
    ASSERT_EQ(FsmListSave(list_), 0);
    FsmListClose(&list_, 0);
    EXPECT_EQ(read_file(), "fs1 . 2\n\"" + std::string(name) + "\" . 3\r\n");
    ASSERT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), 0);
    ASSERT_EQ(FsmListFind(list_, name, &item), 0);
    EXPECT_EQ(item.index, 1);
    EXPECT_EQ(item.priority, 3);
    item.priority = 0;
    ASSERT_EQ(FsmListReplaceEntry(list_, item.index, &item), 0);
    ASSERT_EQ(FsmListSave(list_), 0);
    EXPECT_EQ(read_file(), "fs1 . 2\n\"" + std::string(name) + "\"\r\n");
    EXPECT_EQ(FsmListAddIfAbsent(name), 0);
    EXPECT_EQ(read_file(), "fs1 . 2\n\"" + std::string(name) + "\"\r\n");
  }
}

TEST_F(FsmListTest, FindIsExactAndCaseSensitive) {
  open_with("# fs1 commented\nfs1 . 4\nfs10\n");
  FsmListItem item;
  ASSERT_EQ(FsmListFind(list_, "fs1", &item), 0);
  EXPECT_EQ(item.index, 1);
  EXPECT_EQ(item.priority, 4);
  ASSERT_EQ(FsmListFind(list_, "fs10", &item), 0);
  EXPECT_EQ(item.index, 2);
  for (const char* missing : {"FS1", "fs", "fs1 ", ""}) {
    memset(&item, 0x5a, sizeof item);
    EXPECT_EQ(FsmListFind(list_, missing, &item), FSMLIST_NO_ENTRY) << missing;
    EXPECT_EQ(item.index, -1);
    EXPECT_STREQ(item.name, "");
    EXPECT_STREQ(item.comment, "");
  }
}

TEST_F(FsmListTest, ReplaceEntryRewritesOneLine) {
  open_with("fs0\nfs1 x 12 # keep\nfs2 . 7\n");
  FsmListItem item;
  ASSERT_EQ(FsmListFind(list_, "fs1", &item), 0);
  item.priority = 3;
  ASSERT_EQ(FsmListReplaceEntry(list_, item.index, &item), 0);
  ASSERT_EQ(FsmListFind(list_, "fs2", &item), 0);
  item.priority = 0;
  ASSERT_EQ(FsmListReplaceEntry(list_, item.index, &item), 0);
  EXPECT_EQ(count(), 3);
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "fs0\nfs1 x 3 # keep\r\nfs2\r\n");

  FsmListItem other = item_of("fs9", 1);
  EXPECT_EQ(FsmListReplaceEntry(list_, 3, &other), FSMLIST_NO_ENTRY);
  other.priority = 99999;
  EXPECT_EQ(FsmListReplaceEntry(list_, 0, &other), FSMLIST_BAD_PRIORITY);
  EXPECT_EQ(count(), 3);
  EXPECT_STREQ(entry(0).name, "fs0");
}

// A new priority changes the priority field and nothing else of the line:
// fields that are not the priority, and the comment, stay as they were.
TEST_F(FsmListTest, ReplaceEntryChangesOnlyThePriority) {
  struct Case {
    const char* line;
    int priority;
    const char* written;
  } cases[] = {
      {"fs1 standby . 2 # keep me", 5, "fs1 standby . 5 # keep me"},
      {"fs1 standby . 2 # keep me", 0, "fs1 standby # keep me"},
      {"fs1 standby", 4, "fs1 standby . 4"},
      {"fs1 40000 host7", 1, "fs1 40000 host7 . 1"},  // 40000 is no priority
      {"fs1 . 3", 0, "fs1"},
      {"fs1 . 3 7", 0, "fs1 . 0 7"},  // dropped, 7 would read as the priority
      {"fs1 3 . 9", 6, "fs1 6 . 9"},
      {"fs1 \"two words\" 3", 8, "fs1 \"two words\" 8"},
      {"fs1 standby", 0, "fs1 standby"},
  };
  for (const Case& c : cases) {
    FsmListClose(&list_, 0);
    open_with(std::string(c.line) + "\n");
    FsmListItem item = entry(0);
    item.priority = c.priority;
    ASSERT_EQ(FsmListReplaceEntry(list_, 0, &item), 0) << c.line;
    ASSERT_EQ(FsmListSave(list_), 0) << c.line;
    EXPECT_EQ(read_file(), std::string(c.written) + "\r\n")
        << c.line << " -> " << c.priority;
    EXPECT_EQ(entry(0).priority, c.priority) << c.line;
  }
  // A line holding 63 fields and no priority cannot take two more: refused,
  // the line as it was.
  std::string full = "fs1";
  for (int i = 0; i < 63; ++i) full += " f" + std::to_string(i);
  FsmListClose(&list_, 0);
  open_with(full + "\n");
  FsmListItem item = entry(0);
  item.priority = 2;
  EXPECT_EQ(FsmListReplaceEntry(list_, 0, &item), FSMLIST_BAD_LINE);
  EXPECT_EQ(FsmListModified(list_), 0);
}

TEST_F(FsmListTest, ReplaceEntryKeepsALongCommentWhole) {
  std::string comment = "#" + std::string(150, 'x');
  open_with("fs1 . 1 " + comment + "\n");
  FsmListItem item = entry(0);
  item.priority = 2;
  ASSERT_EQ(FsmListReplaceEntry(list_, 0, &item), 0);
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "fs1 . 2 " + comment + "\r\n");
  // A changed comment is taken as given.
  item = entry(0);
  snprintf(item.comment, sizeof item.comment, "# short");
  ASSERT_EQ(FsmListReplaceEntry(list_, 0, &item), 0);
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "fs1 . 2 # short\r\n");
}

TEST_F(FsmListTest, DeleteEntry) {
  open_with("fs1\nfs2\n");
  EXPECT_EQ(FsmListDeleteEntry(list_, 2), FSMLIST_NO_ENTRY);
  EXPECT_EQ(FsmListDeleteEntry(list_, -1), FSMLIST_NO_ENTRY);
  ASSERT_EQ(FsmListDeleteEntry(list_, 0), 0);
  ASSERT_EQ(count(), 1);
  EXPECT_STREQ(entry(0).name, "fs2");
}

TEST_F(FsmListTest, ModifiedComparesEveryText) {
  open_with("fs1 . 1 # main one\nfs2\n");
  EXPECT_EQ(FsmListModified(list_), 0);
  // An edit undone is no edit.
  FsmListItem extra = item_of("fs3", 0);
  ASSERT_EQ(FsmListPutEntry(list_, -1, &extra), 0);
  EXPECT_EQ(FsmListModified(list_), 1);
  ASSERT_EQ(FsmListDeleteEntry(list_, 2), 0);
  EXPECT_EQ(FsmListModified(list_), 0);
  // A comment that differs only after its fourth character is still a change.
  FsmListItem item = entry(0);
  snprintf(item.comment, sizeof item.comment, "# main two");
  ASSERT_EQ(FsmListReplaceEntry(list_, 0, &item), 0);
  EXPECT_EQ(FsmListModified(list_), 1);
}

TEST_F(FsmListTest, FailedSaveKeepsTheOldFileAndTheEdits) {
  open_with("fs1\n");
  FsmListItem item = item_of("fs2", 4);
  ASSERT_EQ(FsmListPutEntry(list_, -1, &item), 0);
  FileFailNextWriteForTests(ERROR_DISK_FULL);
  EXPECT_EQ(FsmListSave(list_), ERROR_DISK_FULL);
  EXPECT_EQ(read_file(), "fs1\n");
  EXPECT_EQ(FsmListModified(list_), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"fsmlist"});  // no temporary left
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "fs1\nfs2 . 4\r\n");
  EXPECT_EQ(FsmListModified(list_), 0);
}

TEST_F(FsmListTest, CloseSavesOnlyWhenAsked) {
  open_with("fs1\n");
  FsmListItem item = item_of("fs2", 0);
  ASSERT_EQ(FsmListPutEntry(list_, -1, &item), 0);
  EXPECT_EQ(FsmListClose(&list_, 0), 0);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(read_file(), "fs1\n");
  EXPECT_EQ(FsmListClose(&list_, 1), 0);  // no model

  ASSERT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), 0);
  ASSERT_EQ(FsmListPutEntry(list_, -1, &item), 0);
  EXPECT_EQ(FsmListClose(&list_, 1), 0);
  EXPECT_EQ(read_file(), "fs1\nfs2\r\n");
}

TEST_F(FsmListTest, RefreshReloadsOutsideChangesWithoutEdits) {
  open_with("fs1\n");
  set_mtime(1000000000);
  FsmListClose(&list_, 0);
  ASSERT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), 0);
  EXPECT_EQ(list_->file_time, 1000000000u);
  EXPECT_EQ(FsmListRefresh(list_), 0);
  EXPECT_EQ(count(), 1);

  // Another process rewrites the file within the same second: still seen.
  write_file("fs1\nfs2\n");
  set_mtime(1000000000, 500);
  EXPECT_EQ(FsmListRefresh(list_), 0);
  EXPECT_EQ(count(), 2);
  // An older time counts as a change as well.
  write_file("fs3\n");
  set_mtime(999999990);
  EXPECT_EQ(FsmListRefresh(list_), 0);
  ASSERT_EQ(count(), 1);
  EXPECT_STREQ(entry(0).name, "fs3");
  EXPECT_EQ(list_->file_time, 999999990u);
}

TEST_F(FsmListTest, RefreshWithUnsavedEditsSaysChangedUntilSaved) {
  open_with("fs1\n");
  FsmListItem item = item_of("mine", 0);
  ASSERT_EQ(FsmListPutEntry(list_, -1, &item), 0);
  write_file("theirs\n");
  set_mtime(1200000000);
  EXPECT_EQ(FsmListRefresh(list_), FSMLIST_CHANGED);
  EXPECT_EQ(FsmListRefresh(list_), FSMLIST_CHANGED);
  EXPECT_EQ(count(), 2);  // the edits are untouched
  // Overwriting with the working list: the file is now ours.
  ASSERT_EQ(FsmListSave(list_), 0);
  EXPECT_EQ(read_file(), "fs1\nmine\r\n");
  EXPECT_EQ(FsmListRefresh(list_), 0);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(FsmListModified(list_), 0);
}

TEST_F(FsmListTest, OwnSaveIsNotAnOutsideChange) {
  open_with("fs1\n");
  set_mtime(1100000000);
  FsmListClose(&list_, 0);
  ASSERT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), 0);
  FsmListItem item = item_of("fs2", 1);
  ASSERT_EQ(FsmListPutEntry(list_, -1, &item), 0);
  ASSERT_EQ(FsmListSave(list_), 0);
  // An edit after the save, before any refresh: still only our own change.
  FsmListItem more = item_of("fs3", 0);
  ASSERT_EQ(FsmListPutEntry(list_, -1, &more), 0);
  EXPECT_EQ(FsmListRefresh(list_), 0);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(FsmListModified(list_), 1);
  // Another process's write after ours is still seen.
  ASSERT_EQ(FsmListSave(list_), 0);
  write_file("other\n");
  EXPECT_EQ(FsmListRefresh(list_), 0);
  ASSERT_EQ(count(), 1);
  EXPECT_STREQ(entry(0).name, "other");
}

// Another process that replaces the file right after our save's rename:
// the model's record of its own save is the file it wrote, so the next
// refresh sees theirs and reloads it.
void replace_after_rename(int moment, const char* host_path, int failed) {
  if (moment != TEMP_AT_RENAMED || failed) return;
  temp_set_test_hook(nullptr);
  std::string next = std::string(host_path) + ".theirs";
  std::ofstream(next, std::ios::binary | std::ios::trunc) << "theirs\r\n";
  ASSERT_EQ(rename(next.c_str(), host_path), 0);
}

TEST_F(FsmListTest, AReplacementRightAfterOurSaveIsAnOutsideChange) {
  open_with("fs1\n");
  FsmListItem item = item_of("mine", 0);
  ASSERT_EQ(FsmListPutEntry(list_, -1, &item), 0);
  temp_set_test_hook(replace_after_rename);
  ASSERT_EQ(FsmListSave(list_), 0);
  ASSERT_EQ(read_file(), "theirs\r\n");
  EXPECT_EQ(FsmListModified(list_), 0);
  EXPECT_EQ(FsmListRefresh(list_), 0);
  ASSERT_EQ(count(), 1);
  EXPECT_STREQ(entry(0).name, "theirs");
}

// A file that cannot be read is no reason to forget the lines read before:
// the model keeps them and its stamp, and reads the file again at each
// refresh until it reads.
TEST_F(FsmListTest, RefreshThatCannotReadTheFileKeepsTheLinesRead) {
  open_with("fs1 . 2\n");
  std::string wide = "fs9";
  for (int i = 0; i < 65; ++i) wide += " f";
  write_file(wide + "\n");
  set_mtime(1300000000);
  EXPECT_EQ(FsmListRefresh(list_), FSMLIST_BAD_LINE);
  ASSERT_EQ(count(), 1);
  EXPECT_STREQ(entry(0).name, "fs1");
  EXPECT_EQ(entry(0).priority, 2);
  EXPECT_EQ(FsmListModified(list_), 0);
  EXPECT_EQ(FsmListRefresh(list_), FSMLIST_BAD_LINE);  // tried again
  // Once the file is readable again, it is read.
  write_file("fs3\n");
  set_mtime(1300000001);
  EXPECT_EQ(FsmListRefresh(list_), 0);
  ASSERT_EQ(count(), 1);
  EXPECT_STREQ(entry(0).name, "fs3");
  EXPECT_EQ(FsmListRefresh(list_), 0);
}

TEST_F(FsmListTest, OpenFailuresLeaveNothing) {
  std::string wide = "fs9";
  for (int i = 0; i < 65; ++i) wide += " f";
  write_file(wide + "\n");
  EXPECT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), FSMLIST_BAD_LINE);
  EXPECT_EQ(list_, nullptr);

  write_file("fs1\n");
  alloc_fail_next_for_test(1);
  EXPECT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), FSMLIST_NO_MEMORY);
  EXPECT_EQ(list_, nullptr);
  alloc_fail_next_for_test(0);
}

TEST_F(FsmListTest, AddIfAbsentAppendsOrRewrites) {
  write_file("fs1 . 2\n");
  EXPECT_EQ(FsmListAddIfAbsent("fs2"), 0);
  EXPECT_EQ(read_file(), "fs1 . 2\nfs2\r\n");
  // A listed name: the file is written again all the same, as it was.
  write_file("fs1 . 2\n");
  EXPECT_EQ(FsmListAddIfAbsent("fs1"), 0);
  EXPECT_EQ(read_file(), "fs1 . 2\n");
  // Without a file it is created.
  fs::remove(path_);
  EXPECT_EQ(FsmListAddIfAbsent("new"), 0);
  EXPECT_EQ(read_file(), "new\r\n");
  // A name of 255 characters is listed whole; a longer one is refused, not
  // cut to a name that is another file system's.
  write_file("");
  EXPECT_EQ(FsmListAddIfAbsent(std::string(255, 'z').c_str()), 0);
  EXPECT_EQ(FsmListAddIfAbsent(std::string(300, 'z').c_str()), -1);
  EXPECT_EQ(read_file(), std::string(255, 'z') + "\r\n");
}

TEST_F(FsmListTest, AddIfAbsentFailures) {
  write_file("fs1\n");
  EXPECT_EQ(FsmListAddIfAbsent("bad\"name"), -1);
  EXPECT_EQ(read_file(), "fs1\n");
  // A failed write is a failure, and the old file stays.
  FileFailNextWriteForTests(ERROR_DISK_FULL);
  EXPECT_EQ(FsmListAddIfAbsent("fs2"), -1);
  EXPECT_EQ(read_file(), "fs1\n");
  // The list cannot be opened.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(FsmListAddIfAbsent("fs2"), -1);
}

// Every way the list can fail, as a person is told it: the runtime's text
// of what the system said (a list that is no regular file is refused for
// lack of access, not as an I/O error), or the model's own words.
TEST_F(FsmListTest, FailuresAreSaidForWhatTheyAre) {
  struct Case {
    const char* what;
    std::function<int()> fail;
    const char* text;
  };
  const auto open_status = [this] {
    int rc = FsmListOpen(&list_, FSMLIST_OPEN_FLAGS);
    FsmListClose(&list_, 0);
    return rc;
  };
  const auto add_status = [] {
    int status = 0;
    const int rc = FsmListAddIfAbsent("fs2", &status);
    EXPECT_EQ(rc, status == 0 ? 0 : -1);
    return status;
  };
  const Case cases[] = {
      {"a folder in the list's place", [&] { fs::create_directory(path_); return open_status(); },
       "Permission denied"},
      {"a pipe in the list's place",
       [&] {
         mkfifo(path_.c_str(), 0644);
         return add_status();
       },
       "Permission denied"},
      {"no configuration folder",
       [&] {
         fs::remove_all(config_);
         return open_status();
       },
       "No such file or directory"},
      {"a line of too many fields",
       [&] {
         std::string wide = "fs9";
         for (int i = 0; i < 65; ++i) wide += " f";
         write_file(wide + "\n");
         return add_status();
       },
       "A line of the list is too long, has too many fields, or cannot be written"},
      {"a full disk",
       [&] {
         write_file("fs1\n");
         FileFailNextWriteForTests(ERROR_DISK_FULL);
         return add_status();
       },
       "No space left on device"},
      {"memory",
       [&] {
         write_file("fs1\n");
         alloc_fail_next_for_test(1);
         int rc = add_status();
         alloc_fail_next_for_test(0);
         return rc;
       },
       "Cannot allocate memory"},
      {"a name that cannot be written", [] {
         int status = 0;
         EXPECT_EQ(FsmListAddIfAbsent("a\"b", &status), -1);
         return status;
       },
       "A line of the list is too long, has too many fields, or cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::create_directories(config_);
    const int status = c.fail();
    EXPECT_NE(status, 0);
    EXPECT_STREQ(FsmListStatusText(status), c.text);
  }
  fs::remove_all(path_);
}

TEST_F(FsmListTest, FileTime) {
  EXPECT_EQ(FsmListFileTime(path_.c_str()), 0u);
  write_file("x\n");
  set_mtime(1500000000, 7);
  EXPECT_EQ(FsmListFileTime(path_.c_str()), 1500000000u);
}

// What another program may do to the file while the model holds it, and
// what a refresh must make of it: the text decides, not the file's times,
// size or identity, which can all be given back (a copy that keeps times,
// a restore) or change with the text the same. With edits, a change is 6
// (and the edits kept); without, the file is read again.
TEST_F(FsmListTest, RefreshJudgesTheFileByItsText) {
  const auto in_place = [this](const char* text) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << text;
  };
  const auto renamed = [this](const char* text) {
    std::ofstream(path_ + ".new", std::ios::binary) << text;
    fs::rename(path_ + ".new", path_);
  };
  struct Case {
    const char* what;
    std::function<void()> outside;
    bool changed;
    const char* now;  // the first name after a reload without edits
  };
  const Case cases[] = {
      {"rewritten in place, same size, time given back",
       [&] {
         in_place("fs2\n");
         set_mtime(1700000000, 123456789);
       },
       true, "fs2"},
      {"replaced by a file of the same size and time",
       [&] {
         renamed("fs2\n");
         set_mtime(1700000000, 123456789);
       },
       true, "fs2"},
      {"the same text written again, a new time",
       [&] {
         in_place("fs1\n");
         set_mtime(1800000000);
       },
       false, nullptr},
      {"the same text renamed into place", [&] { renamed("fs1\n"); }, false, nullptr},
      {"only the time changed", [&] { set_mtime(1000); }, false, nullptr},
      {"removed (read again, it is made empty as at open)", [&] { fs::remove(path_); }, true,
       nullptr},
  };
  for (const Case& c : cases) {
    for (bool edits : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (edits ? ", with edits" : ""));
      FsmListClose(&list_, 0);
      write_file("fs1\n");
      set_mtime(1700000000, 123456789);
      ASSERT_EQ(FsmListOpen(&list_, FSMLIST_OPEN_FLAGS), 0);
      FsmListItem mine = item_of("mine", 0);
      if (edits) {
        ASSERT_EQ(FsmListPutEntry(list_, -1, &mine), 0);
      }
      c.outside();
      const int rc = FsmListRefresh(list_);
      if (!c.changed) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(list_->reads, 1u);
        EXPECT_STREQ(entry(0).name, "fs1");
        EXPECT_EQ(count(), edits ? 2 : 1);
      } else if (edits) {
        EXPECT_EQ(rc, FSMLIST_CHANGED);
        EXPECT_EQ(FsmListRefresh(list_), FSMLIST_CHANGED);
        EXPECT_EQ(count(), 2);
        EXPECT_STREQ(entry(1).name, "mine");
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(list_->reads, 2u);
        ASSERT_EQ(count(), c.now ? 1 : 0);
        if (c.now) {
          EXPECT_STREQ(entry(0).name, c.now);
        }
      }
    }
  }
}

}  // namespace
