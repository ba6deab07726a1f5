// The line database against a model of its lines: random files (any bytes,
// long lines, NUL bytes, CR LF and lone CR, comments, quoted fields) are
// read in a random mode, changed at random through every exported call, and
// written back; read again, every line the calls did not touch comes back
// byte for byte, every changed line reads back as the texts put in, and no
// line appears that no call was asked to make. A refused call changes
// nothing; a refused write leaves the file as it was. The seeds are fixed;
// XRFS_CFGDB_CASES sets how many files are tried (a longer run).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mount_fixture.h"
#include "mountcfg/cfgdb.h"
#include "support/sweep_run.h"

namespace {

using mount_test::MountTest;

const char* const kPath = "C:\\cfg\\lines";

// A line as the model holds it.
struct ModelLine {
  std::optional<std::string> name;
  std::vector<std::string> fields;
  std::optional<std::string> comment;
  bool touched = false;
  std::string content;     // the bytes it was read from (untouched lines)
  std::string line_end;    // the line end it was read with
  bool empty() const { return !name && fields.empty() && !comment; }
};

// The file split as the format says: a line runs to its first CR, LF or NUL,
// and the run of CR and LF after that belongs to its line end.
std::vector<std::pair<std::string, std::string>> split_lines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '\0') ++end;
    size_t next = end;
    if (next < text.size()) {
      ++next;
      while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
    }
    out.emplace_back(text.substr(at, end - at), text.substr(end, next - end));
    at = next;
  }
  return out;
}

ModelLine model_of(const CfgLine* l) {
  ModelLine m;
  if (l->name) m.name = l->name;
  for (int i = 0; i < CFG_MAX_FIELDS && l->field[i]; ++i) m.fields.emplace_back(l->field[i]);
  if (l->comment) m.comment = l->comment;
  return m;
}

std::string describe(const ModelLine& m) {
  std::string s = m.name ? "name '" + *m.name + "'" : "no name";
  for (const std::string& f : m.fields) s += " field '" + f + "'";
  if (m.comment) s += " comment '" + *m.comment + "'";
  return s;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  // Bytes that make the format's shapes come up often, and any other byte.
  char byte() {
    static const char kSpecial[] = {' ', '\t', '\v', '=', '#', '"', '\x93', '\x94', '.', '5'};
    if (chance(30)) return kSpecial[below(sizeof kSpecial)];
    if (chance(60)) return static_cast<char>('a' + below(26));
    return static_cast<char>(below(256));
  }
  std::string text(int max_len, bool line_ends) {
    std::string s;
    int n = chance(3) ? 1000 + below(2500) : below(max_len + 1);
    for (int i = 0; i < n; ++i) {
      char c = byte();
      if (!line_ends && (c == '\r' || c == '\n' || c == '\0')) c = 'x';
      s.push_back(c);
    }
    return s;
  }
  std::string line_end() {
    static const char* const kEnds[] = {"\n", "\r\n", "\r", "\r\n\r\n", "\n\n\r"};
    if (chance(5)) return std::string(1, '\0');
    return kEnds[below(5)];
  }
  std::string file() {
    std::string t;
    int lines = below(30);
    for (int i = 0; i < lines; ++i) {
      int shape = below(7);
      if (shape == 0)
        t += "#" + text(40, false);
      else if (shape == 6)
        t += "fs" + std::to_string(below(8)) + " \x93" + "\v=# "[below(4)] + text(10, false);
      else if (shape == 1)
        t += "fs" + std::to_string(below(8)) + " \"" + text(10, false) + "\" " + std::to_string(below(99));
      else
        t += text(40, false);
      if (i + 1 < lines || chance(70)) t += line_end();
    }
    return t;
  }
  // A text for a call (a C string: no NUL), sometimes with line ends.
  std::string call_text(int max_len) {
    std::string s = text(max_len, chance(20));
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
  }
  // A token for a call: most of them writable, some not.
  std::string token() {
    if (chance(50)) return "v" + std::to_string(below(20));
    return call_text(12);
  }

 private:
  std::mt19937 rng_;
};

class CfgDbProperty : public MountTest {
 protected:
  void TearDown() override {
    CfgDbClose(&db_, 0, nullptr, 0);
    MountTest::TearDown();
  }

  // Checks the database against the model, line by line.
  void expect_same(const char* after) {
    int n = 0;
    for (CfgLine* l = db_->first; l; l = l->next, ++n) {
      ASSERT_LT(size_t(n), model_.size()) << after;
      ModelLine m = model_of(l);
      ASSERT_EQ(describe(m), describe(model_[size_t(n)])) << after << ", line " << n;
      CfgLine* got = nullptr;
      ASSERT_EQ(CfgDbGetLine(db_, n, &got), 0);
      ASSERT_EQ(got, l);
    }
    ASSERT_EQ(size_t(n), model_.size()) << after;
  }

  // One random call and what it must do to the model.
  void random_call(Generator& g) {
    char msg[256];
    const int count = static_cast<int>(model_.size());
    switch (g.below(8)) {
      case 0: {  // insert a line
        std::optional<std::string> name;
        if (g.chance(60)) name = g.token();
        std::vector<std::string> values;
        for (int i = g.below(4); i > 0; --i) values.push_back(g.token());
        std::optional<std::string> comment;
        if (g.chance(30)) comment = (g.chance(50) ? "#" : "") + g.call_text(20);
        std::vector<char*> v;
        for (std::string& s : values) v.push_back(s.data());
        v.push_back(nullptr);
        int at = g.below(count + 3) - 1;
        int rc = CfgDbInsertLine(db_, at, name ? name->c_str() : nullptr, v.data(),
                                 comment ? comment->c_str() : nullptr, msg, sizeof msg);
        if (rc != 0) {
          ASSERT_EQ(rc, CFG_STATUS_TOO_LONG) << msg;
          break;
        }
        ModelLine m;
        m.name = name;
        m.fields = values;
        m.comment = comment;
        m.touched = true;
        size_t pos = at < 0 || at >= count ? model_.size() : size_t(at);
        model_.insert(model_.begin() + static_cast<long>(pos), m);
        break;
      }
      case 1: {  // delete a line (or none, past the end)
        int at = g.below(count + 1);
        int rc = CfgDbDeleteLine(db_, at);
        if (at == count) {
          ASSERT_EQ(rc, CFG_STATUS_NO_LINE);
        } else {
          ASSERT_EQ(rc, 0);
          model_.erase(model_.begin() + at);
        }
        break;
      }
      case 2:
      case 3: {  // insert a field
        if (count == 0) break;
        int at = g.below(count);
        CfgLine* l = nullptr;
        ASSERT_EQ(CfgDbGetLine(db_, at, &l), 0);
        std::string value = g.token();
        int pos = g.below(static_cast<int>(model_[size_t(at)].fields.size()) + 2) - 1;
        int rc = CfgLineInsertField(l, pos, value.c_str());
        if (rc != 0) {
          ASSERT_EQ(rc, CFG_STATUS_TOO_LONG);
          break;
        }
        auto& f = model_[size_t(at)].fields;
        f.insert(pos < 0 || pos > int(f.size()) ? f.end() : f.begin() + pos, value);
        model_[size_t(at)].touched = true;
        break;
      }
      case 4: {  // delete a field
        if (count == 0) break;
        int at = g.below(count);
        CfgLine* l = nullptr;
        ASSERT_EQ(CfgDbGetLine(db_, at, &l), 0);
        auto& f = model_[size_t(at)].fields;
        int index = g.below(static_cast<int>(f.size()) + 1);
        ASSERT_EQ(CfgLineDeleteField(l, index), 0);
        if (index < int(f.size())) {
          f.erase(f.begin() + index);
          model_[size_t(at)].touched = true;
        }
        break;
      }
      case 5: {  // find by name: the first line of that name
        if (count == 0) break;
        const ModelLine& probe = model_[size_t(g.below(count))];
        std::string name = probe.name ? *probe.name : g.token();
        int index = -2;
        int rc = CfgDbFindLine(db_, name.c_str(), nullptr, nullptr, nullptr, &index);
        int expected = -1;
        for (size_t i = 0; i < model_.size() && expected < 0; ++i)
          if (model_[i].name && *model_[i].name == name) expected = static_cast<int>(i);
        ASSERT_EQ(index, expected) << name;
        ASSERT_EQ(rc, expected < 0 ? CFG_STATUS_NO_LINE : 0);
        break;
      }
      case 6: {  // a copy compares equal; a line made and freed changes nothing
        CfgDb* copy = nullptr;
        ASSERT_EQ(CfgDbDuplicate(&copy, db_, msg, sizeof msg), 0);
        EXPECT_EQ(CfgDbCompare(db_, copy), 0);
        CfgDbClose(&copy, 0, nullptr, 0);
        CfgLine* spare = CfgLineNew();
        ASSERT_NE(spare, nullptr);
        CfgLineFree(nullptr, &spare);
        break;
      }
      default: {  // find by all of a line's texts
        if (count == 0) break;
        int at = g.below(count);
        CfgLine* l = nullptr;
        ASSERT_EQ(CfgDbGetLine(db_, at, &l), 0);
        int index = -1;
        ASSERT_EQ(CfgDbFindLine(db_, l->name, l->field, l->comment, nullptr, &index), 0);
        ASSERT_LE(index, at);
        ASSERT_EQ(CfgLineMatch(l, l->name, l->field, l->comment), 0);
        break;
      }
    }
  }

  // Writes, reads again and checks what came back against the model.
  void write_and_check(const std::string& before, bool if_unchanged) {
    char msg[256];
    int rc = if_unchanged ? CfgDbWriteIfUnchanged(db_, msg, sizeof msg)
                          : CfgDbWrite(db_, msg, sizeof msg);
    if (rc != 0) {
      // Only a changed line that cannot be written is refused, and then the
      // file stays as it was.
      ASSERT_EQ(rc, CFG_STATUS_TOO_LONG) << msg;
      bool suspect = false;
      for (const ModelLine& m : model_) suspect = suspect || m.touched;
      ASSERT_TRUE(suspect) << msg;
      ASSERT_EQ(read_file(kPath), before);
      return;
    }
    ++written_;
    const std::string after = read_file(kPath);
    CfgDb* again = nullptr;
    ASSERT_EQ(CfgDbOpen(kPath, FILE_OPEN_READ, db_->mode, &again, msg, sizeof msg), 0) << msg;
    std::vector<ModelLine> read;
    for (CfgLine* l = again->first; l; l = l->next) read.push_back(model_of(l));
    CfgDbClose(&again, 0, nullptr, 0);
    const auto pieces = split_lines(after);
    ASSERT_EQ(pieces.size(), read.size());

    // Non-empty lines, in order, on both sides.
    size_t r = 0;
    for (size_t i = 0; i < model_.size(); ++i) {
      const ModelLine& m = model_[i];
      if (m.empty()) continue;
      while (r < read.size() && read[r].empty()) ++r;
      ASSERT_LT(r, read.size()) << "line " << i << " is missing: " << describe(m);
      if (!m.touched) {
        ASSERT_EQ(pieces[r].first, m.content) << "untouched line " << i << " not byte for byte";
        // The last line of a file may have had no line end; when lines
        // follow it now, it has the one a written line gets.
        std::string line_end = m.line_end;
        if (line_end.empty() && r + 1 < pieces.size()) line_end = "\r\n";
        ASSERT_EQ(pieces[r].second, line_end) << "line end of line " << i;
        ASSERT_EQ(describe(read[r]), describe(m));
      } else {
        ModelLine want = m;
        if (want.comment && (*want.comment)[0] != '#') want.comment = "# " + *want.comment;
        ASSERT_EQ(describe(read[r]), describe(want)) << "changed line " << i;
      }
      ++r;
    }
    while (r < read.size() && read[r].empty()) ++r;
    ASSERT_EQ(r, read.size()) << "a line no call made: " << describe(read[r]);
  }

  CfgDb* db_ = nullptr;
  std::vector<ModelLine> model_;
  int written_ = 0;
};

TEST_F(CfgDbProperty, RandomFilesAndCallsKeepEveryLineTheyDoNotChange) {
  make_dir("C:\\cfg");
  const int files = sweep_run::env_count("XRFS_CFGDB_CASES", sweep_run::sanitized() ? 150 : 400);
  int opened = 0;
  for (int seed = 1; seed <= files; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g(static_cast<uint32_t>(seed));
    const std::string text = g.file();
    const int mode = 1 + g.below(3);
    write_file(kPath, text);
    char msg[256];
    CfgDbClose(&db_, 0, nullptr, 0);
    int rc = CfgDbOpen(kPath, FILE_OPEN_READ | FILE_OPEN_WRITE, mode, &db_, msg, sizeof msg);
    if (rc != 0) {
      // Only a line of more than 64 fields makes a file unreadable.
      ASSERT_EQ(rc, CFG_STATUS_TOO_LONG) << msg;
      ASSERT_NE(std::string(msg).find("has too many fields"), std::string::npos) << msg;
      continue;
    }
    ++opened;
    model_.clear();
    const auto pieces = split_lines(text);
    int n = 0;
    for (CfgLine* l = db_->first; l; l = l->next, ++n) {
      ASSERT_LT(size_t(n), pieces.size());
      ModelLine m = model_of(l);
      m.content = pieces[size_t(n)].first;
      m.line_end = pieces[size_t(n)].second;
      model_.push_back(m);
    }
    ASSERT_EQ(size_t(n), pieces.size()) << "one line a piece, whatever its length";
    for (int step = g.below(12); step > 0; --step) {
      ASSERT_NO_FATAL_FAILURE(random_call(g));
      ASSERT_NO_FATAL_FAILURE(expect_same("a call"));
    }
    ASSERT_NO_FATAL_FAILURE(write_and_check(read_file(kPath), g.chance(50)));
  }
  sweep_run::report("cfgdb property: " + std::to_string(files) + " files, " +
                    std::to_string(opened) + " read, " + std::to_string(written_) + " written");
  // The files and calls reach the shapes that matter: most files read, and
  // most of those write.
  EXPECT_GT(opened, files / 2);
  EXPECT_GT(written_, opened / 2);
}

}  // namespace
