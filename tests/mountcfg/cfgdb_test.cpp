// The line database: splitting lines in the three modes, finding, inserting
// and deleting lines, copies and comparison, and writing the file back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sysutil/tempfiles.h"
#include "mount_fixture.h"
#include "mountcfg/cfgdb.h"
#include "winsim/status.h"

namespace {

using mount_test::MountTest;

const char* const kPath = "C:\\cfg\\fsmlist";

class CfgDbTest : public MountTest {
 protected:
  void TearDown() override {
    CfgDbClose(&db_, 0, nullptr, 0);
    FileFailNextWriteForTests(0);
    MountTest::TearDown();
  }
  int open(const std::string& text, int mode, int flags = 7) {
    write_file(kPath, text);
    return CfgDbOpen(kPath, flags, mode, &db_, msg_, sizeof msg_);
  }
  CfgLine* line(int n) {
    CfgLine* l = nullptr;
    EXPECT_EQ(CfgDbGetLine(db_, n, &l), 0) << n;
    return l;
  }
  std::vector<std::string> fields(int n) {
    std::vector<std::string> out;
    CfgLine* l = line(n);
    for (int i = 0; l && i < CFG_MAX_FIELDS && l->field[i]; ++i) out.emplace_back(l->field[i]);
    return out;
  }
  int count() {
    int n = 0;
    for (CfgLine* l = db_ ? db_->first : nullptr; l; l = l->next) ++n;
    return n;
  }
  CfgDb* db_ = nullptr;
  char msg_[256];
};

TEST_F(CfgDbTest, WordsModeSplitsNameFieldsAndComment) {
  ASSERT_EQ(open("data1 . 5  #primary\r\n", CFG_MODE_WORDS), 0) << msg_;
  CfgLine* l = line(0);
  EXPECT_STREQ(l->name, "data1");
  EXPECT_EQ(fields(0), (std::vector<std::string>{".", "5"}));
  EXPECT_EQ(l->is_number[0], 0);  // "." is never a number
  EXPECT_EQ(l->is_number[1], 1);
  EXPECT_EQ(l->number[1], 5);
  EXPECT_STREQ(l->comment, "#primary");
  // Untouched, the line is written back as it was read; changed, it is built
  // from its texts, its comment still on it.
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(read_file(kPath), "data1 . 5  #primary\r\n");
  ASSERT_EQ(CfgLineInsertField(l, -1, "x"), 0);
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(read_file(kPath), "data1 . 5 x #primary\r\n");
}

TEST_F(CfgDbTest, SplittingByMode) {
  struct Case {
    int mode;
    const char* text;
    const char* name;  // null: none
    std::vector<std::string> fields;
    const char* comment;
  } const cases[] = {
      {1, "host1", nullptr, {"host1"}, nullptr},
      {1, "a=b", nullptr, {"a", "b"}, nullptr},
      {1, " host 2 #c", nullptr, {" host 2 "}, "#c"},
      {2, "Threads=16", "Threads", {"16"}, nullptr},
      {2, "Threads = 16", "Threads ", {" 16"}, nullptr},
      {3, "fs1\t\"two words\" 64k", "fs1", {"two words", "64k"}, nullptr},
      {3, "fs1 \x93quoted # not a comment\x94 x", "fs1", {"quoted # not a comment", "x"}, nullptr},
      {3, "fs1=1 2", "fs1", {"1", "2"}, nullptr},
      {3, "# only a comment", nullptr, {}, "# only a comment"},
      {3, "fs1 \"open quote", "fs1", {"open quote"}, nullptr},
      {3, "", nullptr, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CfgDbClose(&db_, 0, nullptr, 0);
    ASSERT_EQ(open(std::string(c.text) + "\n", c.mode), 0) << msg_;
    ASSERT_EQ(count(), 1);
    CfgLine* l = line(0);
    if (c.name)
      EXPECT_STREQ(l->name, c.name);
    else
      EXPECT_EQ(l->name, nullptr);
    EXPECT_EQ(fields(0), c.fields);
    if (c.comment)
      EXPECT_STREQ(l->comment, c.comment);
    else
      EXPECT_EQ(l->comment, nullptr);
  }
}

// A line runs to its line end whatever its length: a long comment stays one
// comment (its tail never becomes data), a long data line one line; both
// are written back byte for byte, and so is every line end.
TEST_F(CfgDbTest, LineEndsLongLinesAndNulBytes) {
  std::string text = "a 1\r\n\r\n\nb 2\rc 3";
  text += std::string("\0d 4\n", 5);
  text += std::string(1030, 'x') + "\n";
  text += "# " + std::string(1100, 'c') + "\r\n";
  text += "fs9 " + std::string(1100, 'f') + "\r\n";
  ASSERT_EQ(open(text, CFG_MODE_WORDS), 0) << msg_;
  ASSERT_EQ(count(), 7);
  EXPECT_STREQ(line(0)->name, "a");
  EXPECT_STREQ(line(1)->name, "b");
  EXPECT_STREQ(line(2)->name, "c");
  EXPECT_STREQ(line(3)->name, "d");
  EXPECT_EQ(std::string(line(4)->name), std::string(1030, 'x'));
  EXPECT_EQ(line(5)->name, nullptr);
  EXPECT_EQ(std::string(line(5)->comment), "# " + std::string(1100, 'c'));
  EXPECT_EQ(fields(6), std::vector<std::string>{std::string(1100, 'f')});
  ASSERT_EQ(CfgDbDeleteLine(db_, 1), 0);
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0) << msg_;
  std::string without_b = text;
  without_b.erase(without_b.find("b 2\r"), 4);
  EXPECT_EQ(read_file(kPath), without_b);
}

TEST_F(CfgDbTest, TooManyFields) {
  std::string text = "name";
  for (int i = 0; i < 65; ++i) text += " f";
  EXPECT_EQ(open(text + "\n", CFG_MODE_WORDS), 22);
  EXPECT_STREQ(msg_, "Line 'name' has too many fields.");
  EXPECT_EQ(db_, nullptr);
  text = "name";
  for (int i = 0; i < 64; ++i) text += " f";
  EXPECT_EQ(open(text + "\n", CFG_MODE_WORDS), 0);
}

// A line's sizes are ints: a file too large for them is refused as too
// long before it is read (a line of more than 2 GiB wrapped its size and was
// refused as out of memory, after reading it).
TEST_F(CfgDbTest, FileTooLargeForItsLinesIsRefusedUnread) {
  write_file(kPath, "");
  ASSERT_EQ(truncate(host(kPath).c_str(), off_t{INT32_MAX} + 1), 0);  // sparse: no disk taken
  EXPECT_EQ(CfgDbOpen(kPath, 7, CFG_MODE_WORDS, &db_, msg_, sizeof msg_), 22);
  EXPECT_STREQ(msg_, "HYFS Cfg: Internal error reading cfg file (22)");
  EXPECT_EQ(db_, nullptr);
}

TEST_F(CfgDbTest, OpenErrors) {
  EXPECT_EQ(CfgDbOpen("C:\\cfg\\missing", 1, 3, &db_, msg_, sizeof msg_), 2);
  EXPECT_STREQ(msg_, "HYFS Cfg: Error(2) opening 'C:\\cfg\\missing'");
  EXPECT_EQ(db_, nullptr);
  EXPECT_EQ(CfgDbOpen("C:\\nofolder\\x", 7, 3, &db_, msg_, sizeof msg_), 2);
  make_dir("C:\\cfg");
  ASSERT_EQ(CfgDbOpen("C:\\cfg\\new", 7, 3, &db_, msg_, sizeof msg_), 0);  // created empty
  EXPECT_EQ(db_->first, nullptr);
  EXPECT_TRUE(std::filesystem::exists(host("C:\\cfg\\new")));
}

TEST_F(CfgDbTest, CommentsAfterTokensStayOutOfTheToken) {
  // A comment right after a value (no blank between) must not become part of
  // it, or every save would copy the comment again.
  ASSERT_EQ(open("host1#main\n", CFG_MODE_FIELDS), 0);
  EXPECT_EQ(fields(0), std::vector<std::string>{"host1"});
  EXPECT_STREQ(line(0)->comment, "#main");
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0);
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0);
  CfgDbClose(&db_, 0, nullptr, 0);
  EXPECT_EQ(read_file(kPath), "host1#main\n");
}

TEST_F(CfgDbTest, InsertPositionsAndDelete) {
  ASSERT_EQ(open("b\nc\n", CFG_MODE_WORDS), 0);
  ASSERT_EQ(CfgDbInsertLine(db_, 0, "a", nullptr, nullptr, msg_, sizeof msg_), 0);
  ASSERT_EQ(CfgDbInsertLine(db_, 1, "a2", nullptr, nullptr, msg_, sizeof msg_), 0);
  ASSERT_EQ(CfgDbInsertLine(db_, -1, "z", nullptr, nullptr, msg_, sizeof msg_), 0);
  ASSERT_EQ(CfgDbInsertLine(db_, 99, "zz", nullptr, nullptr, msg_, sizeof msg_), 0);
  std::vector<std::string> names;
  for (CfgLine* l = db_->first; l; l = l->next) names.emplace_back(l->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a2", "b", "c", "z", "zz"}));
  EXPECT_EQ(line(5)->prev, line(4));
  EXPECT_EQ(CfgDbDeleteLine(db_, 0), 0);
  EXPECT_STREQ(db_->first->name, "a2");
  EXPECT_EQ(db_->first->prev, nullptr);
  EXPECT_EQ(CfgDbDeleteLine(db_, 4), 0);
  EXPECT_EQ(CfgDbDeleteLine(db_, 4), 2);
  CfgLine* none = reinterpret_cast<CfgLine*>(1);
  EXPECT_EQ(CfgDbGetLine(db_, 4, &none), 2);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(CfgDbGetLine(nullptr, 0, &none), 2);
}

TEST_F(CfgDbTest, InsertBuildsNumbersAndRefusesLongLines) {
  ASSERT_EQ(open("", CFG_MODE_WORDS), 0);
  char* values[] = {const_cast<char*>("."), const_cast<char*>("0x10"), nullptr};
  ASSERT_EQ(CfgDbInsertLine(db_, -1, "fs1", values, "#c", msg_, sizeof msg_), 0);
  CfgLine* l = line(0);
  EXPECT_EQ(l->is_number[1], 1);
  EXPECT_EQ(l->number[1], 16);
  EXPECT_STREQ(l->comment, "#c");

  std::string big(1024, 'c');
  EXPECT_EQ(CfgDbInsertLine(db_, -1, "x", nullptr, big.c_str(), msg_, sizeof msg_), 22);
  EXPECT_STREQ(msg_, "HYFS Cfg: Line is too long to insert into config file");
  std::string half(600, 'n');
  EXPECT_EQ(CfgDbInsertLine(db_, -1, half.c_str(), nullptr, half.c_str(), msg_, sizeof msg_), 22);
  EXPECT_STREQ(msg_, "HYFS Cfg: : Line is too long to insert into config file (2)");
  char* longv[] = {half.data(), nullptr};
  EXPECT_EQ(CfgDbInsertLine(db_, -1, half.c_str(), longv, nullptr, msg_, sizeof msg_), 22);
  EXPECT_STREQ(msg_, "HYFS Cfg: Line is too long to insert into config file(3)");
  EXPECT_EQ(count(), 1);
}

// Only texts the write puts back as themselves are inserted: after a write
// and a new read each inserted text is there as it was given.
TEST_F(CfgDbTest, InsertTakesOnlyTextsThatReadBack) {
  struct Case {
    int mode;
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {CFG_MODE_FIELDS, "ns1", true},        {CFG_MODE_FIELDS, "a=b", true},
      {CFG_MODE_FIELDS, "a#b", true},        {CFG_MODE_FIELDS, " host 2", true},
      {CFG_MODE_FIELDS, "#ns1", false},      {CFG_MODE_FIELDS, "=ns1", false},
      {CFG_MODE_FIELDS, "ns\"1", false},     {CFG_MODE_FIELDS, "\x93ns1\x94", false},
      {CFG_MODE_FIELDS, "ns1\r\nns2", false}, {CFG_MODE_WORDS, "a b", true},
      {CFG_MODE_WORDS, " ab", false},        {CFG_MODE_WORDS, "#ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " mode " + std::to_string(c.mode));
    CfgDbClose(&db_, 0, nullptr, 0);
    ASSERT_EQ(open("", c.mode), 0);
    char* values[] = {const_cast<char*>(c.text), nullptr};
    const bool words = c.mode == CFG_MODE_WORDS;
    int rc = CfgDbInsertLine(db_, -1, words ? c.text : nullptr, words ? nullptr : values, nullptr,
                             msg_, sizeof msg_);
    if (!c.taken) {
      EXPECT_EQ(rc, 22);
      EXPECT_EQ(std::string(msg_),
                "HYFS Cfg: '" + std::string(c.text) + "' cannot be written to the configuration file");
      EXPECT_EQ(count(), 0);
      continue;
    }
    ASSERT_EQ(rc, 0) << msg_;
    ASSERT_EQ(CfgDbClose(&db_, 1, msg_, sizeof msg_), 0) << msg_;
    ASSERT_EQ(CfgDbOpen(kPath, 7, c.mode, &db_, msg_, sizeof msg_), 0) << msg_;
    ASSERT_EQ(count(), 1);
    if (words)
      EXPECT_STREQ(line(0)->name, c.text);
    else
      EXPECT_EQ(fields(0), std::vector<std::string>{c.text});
  }
}

TEST_F(CfgDbTest, FindAndMatch) {
  ASSERT_EQ(open("fs1 . 3 #prim\nfs2\nfs3 x #prox\nhost9\n", CFG_MODE_WORDS), 0);
  CfgLine* l = nullptr;
  int index = 0;
  EXPECT_EQ(CfgDbFindLine(db_, "fs2", nullptr, nullptr, &l, &index), 0);
  EXPECT_EQ(index, 1);
  char* values[] = {const_cast<char*>("."), const_cast<char*>("3"), nullptr};
  EXPECT_EQ(CfgDbFindLine(db_, nullptr, values, nullptr, &l, &index), 0);
  EXPECT_EQ(index, 0);
  char* one[] = {const_cast<char*>("."), nullptr};
  EXPECT_EQ(CfgDbFindLine(db_, nullptr, one, nullptr, &l, &index), 2);  // all fields count
  EXPECT_EQ(index, -1);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(CfgDbFindLine(db_, nullptr, nullptr, "#pri", &l, &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(CfgLineMatch(line(2), nullptr, nullptr, "#proxy"), 0);  // four characters
  EXPECT_EQ(CfgLineMatch(line(1), nullptr, nullptr, "#p"), 1);
  EXPECT_EQ(CfgDbFindLine(db_, "FS2", nullptr, nullptr, nullptr, nullptr), 2);
}

TEST_F(CfgDbTest, FieldsOfALine) {
  ASSERT_EQ(open("fs1 a c #note\n", CFG_MODE_WORDS), 0);
  CfgLine* l = line(0);
  EXPECT_EQ(CfgLineInsertField(l, 1, "b"), 0);
  EXPECT_EQ(CfgLineInsertField(l, -1, "100"), 0);
  EXPECT_EQ(CfgLineInsertField(l, 0, nullptr), 11);
  EXPECT_EQ(fields(0), (std::vector<std::string>{"a", "b", "c", "100"}));
  EXPECT_STREQ(l->name, "fs1");
  EXPECT_STREQ(l->comment, "#note");
  EXPECT_EQ(l->number[3], 100);
  EXPECT_EQ(CfgLineDeleteField(l, 0), 0);
  EXPECT_EQ(fields(0), (std::vector<std::string>{"b", "c", "100"}));
  EXPECT_EQ(l->number[2], 100);
  for (int i = 3; i < 64; ++i) ASSERT_EQ(CfgLineInsertField(l, -1, "f"), 0);
  EXPECT_EQ(CfgLineInsertField(l, -1, "g"), 22);
}

TEST_F(CfgDbTest, DuplicateAndCompare) {
  ASSERT_EQ(open("fs1 . 3 #prim\n\nfs2\n", CFG_MODE_WORDS), 0);
  CfgDb* copy = nullptr;
  ASSERT_EQ(CfgDbDuplicate(&copy, db_, msg_, sizeof msg_), 0);
  EXPECT_EQ(copy->file, nullptr);
  EXPECT_STREQ(copy->path, kPath);
  EXPECT_EQ(CfgDbCompare(db_, copy), 0);
  EXPECT_EQ(CfgDbCompare(nullptr, nullptr), 0);
  EXPECT_NE(CfgDbCompare(db_, nullptr), 0);
  char* values[] = {const_cast<char*>("9"), nullptr};
  ASSERT_EQ(CfgDbInsertLine(db_, -1, "fs3", values, nullptr, msg_, sizeof msg_), 0);
  EXPECT_NE(CfgDbCompare(db_, copy), 0);
  ASSERT_EQ(CfgDbDeleteLine(db_, 2), 0);  // a run of line ends is one line end
  EXPECT_EQ(CfgDbCompare(db_, copy), 0);
  ASSERT_EQ(CfgLineInsertField(line(1), -1, "x"), 0);
  EXPECT_NE(CfgDbCompare(db_, copy), 0);
  ASSERT_EQ(CfgLineDeleteField(line(1), 0), 0);
  EXPECT_EQ(CfgDbCompare(db_, copy), 0);
  // Comments count whole (a line is found by the first four characters of
  // its comment, but two lists are equal only with equal comments).
  ASSERT_EQ(CfgDbDeleteLine(db_, 0), 0);
  ASSERT_EQ(CfgDbInsertLine(db_, 0, "fs1", copy->first->field, "#primary", msg_, sizeof msg_), 0);
  EXPECT_NE(CfgDbCompare(db_, copy), 0);
  EXPECT_EQ(CfgLineMatch(line(0), nullptr, nullptr, "#prim"), 0);
  CfgDbClose(&copy, 0, nullptr, 0);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(CfgDbTest, DuplicateCopiesLinesThatFillTheirBuffer) {
  // A 1024-byte line whose token runs into its comment takes the whole text
  // buffer (the token's own terminator comes before the '#'); a line grown by
  // a field is bigger still. Both must copy, or a list with such a line
  // could not be opened by the FSM list model, which keeps a copy.
  std::string full = std::string(600, 'n') + "#" + std::string(423, 'c');
  ASSERT_EQ(full.size(), 1024u);
  ASSERT_EQ(open(full + "\n" + "fs2 . 3\n", CFG_MODE_WORDS), 0);
  ASSERT_NE(line(0)->comment, nullptr);
  std::string field(900, 'f');
  ASSERT_EQ(CfgLineInsertField(line(1), -1, field.c_str()), 0);
  CfgDb* copy = nullptr;
  ASSERT_EQ(CfgDbDuplicate(&copy, db_, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(CfgDbCompare(db_, copy), 0);
  CfgLine* c0 = nullptr;
  ASSERT_EQ(CfgDbGetLine(copy, 0, &c0), 0);
  EXPECT_NE(c0->text, line(0)->text) << "the copy owns its text";
  EXPECT_EQ(std::string(c0->name), std::string(600, 'n'));
  CfgDbClose(&copy, 0, nullptr, 0);
}

TEST_F(CfgDbTest, WriteReplacesTheFileAndReopens) {
  ASSERT_EQ(open("fs1 . 3\n\n# note\nfs2\n", CFG_MODE_WORDS), 0);
  ASSERT_EQ(CfgDbDeleteLine(db_, 0), 0);
  ASSERT_EQ(CfgDbInsertLine(db_, -1, "fs4", nullptr, "added", msg_, sizeof msg_), 0);
  ASSERT_EQ(CfgDbClose(&db_, 1, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(db_, nullptr);
  EXPECT_EQ(read_file(kPath), "# note\nfs2\nfs4 # added\r\n");
  EXPECT_FALSE(std::filesystem::exists(host(kPath) + "~"));

  ASSERT_EQ(open(read_file(kPath), CFG_MODE_WORDS), 0);
  EXPECT_EQ(count(), 3);  // a line and its comment stay one line
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0);
  ASSERT_NE(db_->file, nullptr);
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0);  // the reopened file works
}

// A write-if-unchanged puts its text in place only over the text its
// database read (or last wrote); a file another writer changed meanwhile is
// left as that writer made it. The same text written again is no change.
TEST_F(CfgDbTest, WriteIfUnchangedWritesOnlyOverTheTextItRead) {
  ASSERT_EQ(open("fs1\r\n", CFG_MODE_WORDS), 0);
  CfgDb* other = nullptr;
  ASSERT_EQ(CfgDbOpen(kPath, 7, CFG_MODE_WORDS, &other, msg_, sizeof msg_), 0);
  CfgDb* copy = nullptr;
  ASSERT_EQ(CfgDbDuplicate(&copy, db_, msg_, sizeof msg_), 0);

  ASSERT_EQ(CfgDbInsertLine(other, -1, "fs2", nullptr, nullptr, msg_, sizeof msg_), 0);
  ASSERT_EQ(CfgDbWrite(other, msg_, sizeof msg_), 0) << msg_;
  ASSERT_EQ(CfgDbInsertLine(db_, -1, "fs3", nullptr, nullptr, msg_, sizeof msg_), 0);
  EXPECT_EQ(CfgDbWriteIfUnchanged(db_, msg_, sizeof msg_), CFG_STATUS_CHANGED);
  EXPECT_STREQ(msg_, "HYFS Cfg: 'C:\\cfg\\fsmlist' was changed by another program since it was read");
  EXPECT_EQ(CfgDbWriteIfUnchanged(copy, msg_, sizeof msg_), CFG_STATUS_CHANGED);
  EXPECT_EQ(read_file(kPath), "fs1\r\nfs2\r\n");
  // The writer's own last text is its new base; an outside rewrite of the
  // same bytes changes nothing that counts.
  ASSERT_EQ(CfgDbInsertLine(other, -1, "fs4", nullptr, nullptr, msg_, sizeof msg_), 0);
  ASSERT_EQ(CfgDbWriteIfUnchanged(other, msg_, sizeof msg_), 0) << msg_;
  write_file(kPath, read_file(kPath));
  ASSERT_EQ(CfgDbDeleteLine(other, 0), 0);
  ASSERT_EQ(CfgDbWriteIfUnchanged(other, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(read_file(kPath), "fs2\r\nfs4\r\n");
  // A file that is gone is a change too.
  ASSERT_EQ(std::filesystem::remove(host(kPath)), true);
  EXPECT_EQ(CfgDbWriteIfUnchanged(other, msg_, sizeof msg_), CFG_STATUS_CHANGED);
  EXPECT_FALSE(std::filesystem::exists(host(kPath)));
  std::vector<std::string> left;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(host(kPath)).parent_path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "no temporary and no lock file left";
  CfgDbClose(&other, 0, nullptr, 0);
  CfgDbClose(&copy, 0, nullptr, 0);
}

// A line built from texts is written so that it reads back as those texts:
// tokens joined by the mode's separator ('=' where blanks belong to tokens),
// a token quoted where a byte would split it, a nameless line's first field
// behind a separator, the comment on the same line.
TEST_F(CfgDbTest, BuiltLinesReadBackAsTheirTexts) {
  struct Case {
    int mode;
    const char* name;
    std::vector<const char*> values;
    const char* comment;
    const char* written;  // the line as written
  } const cases[] = {
      {3, "fs1", {"two words", "5"}, nullptr, "fs1 \"two words\" 5"},
      {3, "fs1", {"a\tb", "x#y", "k=v"}, nullptr, "fs1 \"a\tb\" \"x#y\" \"k=v\""},
      {3, "my fs", {"0"}, nullptr, "\"my fs\" 0"},
      {3, nullptr, {".", "5"}, nullptr, " . 5"},
      {3, "fs1", {".", "2"}, "# main", "fs1 . 2 # main"},
      {3, "fs1", {}, "added", "fs1 # added"},
      {3, nullptr, {}, "#alone", "#alone"},
      {2, "Threads", {"16"}, nullptr, "Threads=16"},
      {2, "Threads ", {" 16"}, "#c", "Threads = 16#c"},
      {2, nullptr, {"x"}, nullptr, "=x"},
      {1, nullptr, {"host # 2"}, nullptr, "\"host # 2\""},
      {1, nullptr, {" host 2 ", "b"}, nullptr, " host 2 =b"},
      {1, nullptr, {"a=b"}, "#n", "\"a=b\"#n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    CfgDbClose(&db_, 0, nullptr, 0);
    ASSERT_EQ(open("", c.mode), 0) << msg_;
    std::vector<char*> values;
    for (const char* v : c.values) values.push_back(const_cast<char*>(v));
    values.push_back(nullptr);
    ASSERT_EQ(CfgDbInsertLine(db_, -1, c.name, values.data(), c.comment, msg_, sizeof msg_), 0)
        << msg_;
    ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0) << msg_;
    EXPECT_EQ(read_file(kPath), std::string(c.written) + "\r\n");
    CfgDbClose(&db_, 0, nullptr, 0);
    ASSERT_EQ(open(read_file(kPath), c.mode), 0) << msg_;
    ASSERT_EQ(count(), 1);
    if (c.name)
      EXPECT_STREQ(line(0)->name, c.name);
    else
      EXPECT_EQ(line(0)->name, nullptr);
    EXPECT_EQ(fields(0), std::vector<std::string>(c.values.begin(), c.values.end()));
    const std::string comment = !c.comment        ? ""
                                : c.comment[0] == '#' ? c.comment
                                                      : "# " + std::string(c.comment);
    EXPECT_EQ(line(0)->comment ? line(0)->comment : "", comment);
  }
}

// The files of the database's folder while a write is about to rename its
// temporary.
std::vector<std::string> g_at_rename;

std::vector<std::string> files_beside(const std::string& host_file) {
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(host_file).parent_path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void list_at_rename(int moment, const char* host_path, int) {
  if (moment == TEMP_AT_RENAME) g_at_rename = files_beside(host_path);
}

// A write removes only temporaries of its own kind that a killed write
// left (".fsmlist~" and six random characters, held by no one); a
// temporary a writer still holds stays, and so does every file a person or
// another program keeps beside the list: an editor's backup "fsmlist~",
// copies such as "fsmlist~backup" or "fsmlist~a".
TEST_F(CfgDbTest, TemporaryNameAndLeftovers) {
  ASSERT_EQ(open("fs1\n", CFG_MODE_WORDS), 0);
  const std::string folder = "C:\\cfg\\";
  for (const char* name : {"fsmlist~", "fsmlist~a", "fsmlist~z", "fsmlist~backup",
                           "fsmlist~Ab3dE9", ".fsmlist~other", ".fsmlist~Ab3dE9", ".fsmlist~Zz9yX8"})
    write_file(folder + name, "x");
  int held = ::open(host(folder + ".fsmlist~Zz9yX8").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  temp_set_test_hook(list_at_rename);
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0) << msg_;
  temp_set_test_hook(nullptr);
  EXPECT_EQ(read_file(kPath), "fs1\n");
  const std::vector<std::string> kept = {".fsmlist~Zz9yX8", ".fsmlist~other", "fsmlist",
                                         "fsmlist~",        "fsmlist~Ab3dE9", "fsmlist~a",
                                         "fsmlist~backup",  "fsmlist~z"};
  EXPECT_EQ(files_beside(host(kPath)), kept);
  // The write's own temporary had a name of that kind.
  std::vector<std::string> own;
  for (const auto& n : g_at_rename)
    if (std::find(kept.begin(), kept.end(), n) == kept.end() && n != ".fsmlist~Ab3dE9")
      own.push_back(n);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(temp_is_random_name(own[0].c_str(), ".fsmlist~")) << own[0];
  close(held);
}

// The file written keeps the permission bits the file it replaces had, and
// its owner and group where the writer may give them (a privileged one).
TEST_F(CfgDbTest, WriteKeepsThePermissions) {
  ASSERT_EQ(open("fs1\n", CFG_MODE_WORDS), 0);
  const bool privileged = geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(chown(host(kPath).c_str(), 1, 1), 0);
  }
  for (mode_t mode : {0600, 0640, 0664}) {
    ASSERT_EQ(chmod(host(kPath).c_str(), mode), 0);
    ASSERT_EQ(CfgDbInsertLine(db_, -1, "fs2", nullptr, nullptr, msg_, sizeof msg_), 0);
    ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0) << msg_;
    struct stat st;
    ASSERT_EQ(stat(host(kPath).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (privileged) {
      EXPECT_EQ(st.st_uid, 1u);
      EXPECT_EQ(st.st_gid, 1u);
    }
  }
}

TEST_F(CfgDbTest, AWriteThatWouldNotReadBackIsRefused) {
  // A line fuzz_cfgdb found: vertical tabs and a curly quote make one field
  // of many words that starts with a splitting byte. Untouched, it is
  // written back as the bytes it was read from.
  const std::string odd(
      "xx 5 1 2 3 4 5a 1 a6\x0b" "\x0b" "\x0b" "\x0b" "\x0b" "\x0b" "\x93" "\x0b" "\x0b"
      "\x01" "\x0b" "\x0b" "\x0b" "\x0b" "\x0b" "\x0b" "xx\x02"
      "name 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 "
      "27 28 29 30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49  52 53 54 "
      "xxxxxxxd =x\x9c"
      "xxxxc",
      211);
  const std::string text = odd + "\nfs2 a\n";
  ASSERT_EQ(open(text, CFG_MODE_WORDS), 0) << msg_;
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(read_file(kPath), text);
  // Changed, it would have to be built, and its field cannot be written so
  // that it reads back: the write is refused with the line's number and the
  // file kept. So is a text set on a line behind the database's back.
  ASSERT_EQ(CfgLineInsertField(line(0), -1, "y"), 0);
  EXPECT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), CFG_STATUS_TOO_LONG);
  EXPECT_EQ(std::string(msg_).rfind(
                "HYFS Cfg: Line 1 cannot be written to the configuration file: '", 0),
            0u)
      << msg_;
  EXPECT_EQ(read_file(kPath), text);
  ASSERT_EQ(CfgDbDeleteLine(db_, 0), 0);
  char forged[] = "x\r\nforged 1";
  line(0)->field[0] = forged;
  EXPECT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), CFG_STATUS_TOO_LONG);
  EXPECT_EQ(read_file(kPath), text);
  line(0)->field[0] = line(0)->name + 4;  // back to "a", in the line's own text
  ASSERT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 0) << msg_;
  EXPECT_EQ(read_file(kPath), "fs2 a\n");
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(host(kPath)).parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"fsmlist"}) << "no temporary left";
}

TEST_F(CfgDbTest, FailedWritesKeepTheOldFile) {
  const std::string old = "fs1 . 1\r\nfs2\r\n";
  ASSERT_EQ(open(old, CFG_MODE_WORDS), 0);
  ASSERT_EQ(CfgDbInsertLine(db_, -1, "fs3", nullptr, nullptr, msg_, sizeof msg_), 0);

  FileFailNextWriteForTests(ERROR_DISK_FULL);
  EXPECT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), ERROR_DISK_FULL);
  EXPECT_STREQ(msg_, "HYFS Cfg: Error writing to the configuration file (112)");
  EXPECT_EQ(read_file(kPath), old);
  EXPECT_FALSE(std::filesystem::exists(host(kPath) + "~"));

  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "field" + std::to_string(i) + "xxxxxxxxxxxx";
  char* values[] = {wide.data(), nullptr};
  CfgLine* l = line(0);
  ASSERT_EQ(CfgLineInsertField(l, -1, wide.c_str()), 0);
  EXPECT_EQ(CfgDbWrite(db_, msg_, sizeof msg_), 22);
  EXPECT_EQ(std::string(msg_).rfind("HYFS Cfg: Line is too long 'fs1 . 1 field0", 0), 0u);
  EXPECT_EQ(read_file(kPath), old);
  (void)values;

  // Closing with a failed write still frees everything; the file is intact.
  EXPECT_EQ(CfgDbClose(&db_, 1, msg_, sizeof msg_), 22);
  EXPECT_EQ(db_, nullptr);
  EXPECT_EQ(read_file(kPath), old);
}

TEST(CfgParseBool, Words) {
  EXPECT_EQ(CfgParseBool("yes"), 1);
  EXPECT_EQ(CfgParseBool("YES"), 1);
  EXPECT_EQ(CfgParseBool("1"), 1);
  EXPECT_EQ(CfgParseBool("No"), 2);
  EXPECT_EQ(CfgParseBool("0"), 2);
  EXPECT_EQ(CfgParseBool("yes "), 0);
  EXPECT_EQ(CfgParseBool("true"), 0);
  EXPECT_EQ(CfgParseBool(nullptr), 0);
}

}  // namespace
