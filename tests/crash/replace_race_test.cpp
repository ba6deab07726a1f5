// Every path that replaces a file, run by several processes at once: writer
// processes (racer/replace_racer.cpp) save the same file many times with
// distinct versions while another process reads it in a loop. The writers
// stop a moment between a sweep's open and its lock and before each rename,
// so the races between them are met in every run, not once in many.
//
// Whatever the interleaving: the reader only ever sees whole versions; the
// final file is one; no temporary is left; each rename put its own writer's
// whole version in place; every save that reported success had its version
// in place right after its rename; a save that reported failure is never
// seen, placed or final; and no save fails for the mere company of others.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash/race_versions.h"
#include "crash/install_files.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "support/test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The base of the writers' seeds; each writer adds its number.
constexpr unsigned kSeed = 22;

using crash_files::config_dir;
using crash_files::history_dir;
using crash_files::names_in;
using crash_files::read_file;
using crash_files::write_file;

// The first line of a content, for messages.
std::string shown(const std::string& text) {
  std::string first = text.substr(0, text.find_first_of("\r\n"));
  return "'" + first + "' (" + std::to_string(text.size()) + " bytes)";
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool ended_well(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// ---- the logs ----

struct Placed {
  int tag;
  bool failed;
  std::string content;
};

struct Log {
  std::map<int, int> saves;  // tag -> the save's result
  std::vector<Placed> placed;
  std::vector<std::string> seen;  // the reader's contents, "<missing>" for none
  bool ok = true;                 // read to its end without a malformed record
};

Log read_log(const std::string& path) {
  Log log;
  std::string text = read_file(path);
  size_t at = 0;
  auto bytes = [&](long n, std::string* out) {
    if (n < 0 || at + size_t(n) + 1 > text.size()) return false;
    *out = text.substr(at, size_t(n));
    at += size_t(n) + 1;
    return true;
  };
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      log.ok = false;
      break;
    }
    std::string head = text.substr(at, end - at);
    at = end + 1;
    int tag = 0, failed = 0, rc = 0;
    long n = 0;
    std::string content;
    if (sscanf(head.c_str(), "P %d %d %ld", &tag, &failed, &n) == 3 && bytes(n, &content)) {
      log.placed.push_back(Placed{tag, failed != 0, content});
    } else if (sscanf(head.c_str(), "S %d %d", &tag, &rc) == 2) {
      log.saves[tag] = rc;
    } else if (head == "R -1") {
      log.seen.push_back("<missing>");
    } else if (sscanf(head.c_str(), "R %ld", &n) == 1 && bytes(n, &content)) {
      log.seen.push_back(content);
    } else {
      log.ok = false;
      break;
    }
  }
  return log;
}

// ---- the writers ----

struct Race {
  int kind;
  int writers;
  int saves;  // per writer
};

// Fewer saves where each one flushes several files to the disk.
const Race kRaces[] = {
    {race::FSM_LIST, 4, 60},  {race::NAME_SERVERS, 4, 60}, {race::OPTIONS, 4, 60},
    {race::INSTALL, 4, 25},   {race::RECORD, 4, 25},
};

// The record writer's text of a version: its text for the record the
// writers start from, with the Debug line of the tag.
class RecordTexts {
 public:
  bool prepare(const std::string& path) {
    CfgRecord* rec = nullptr;
    if (cfgrec_new(&rec) != 0) return false;
    int rc = cfgrec_parse_text(race::base_config(), strlen(race::base_config()), rec, nullptr);
    rec->g.Debug = 0;
    if (rc == 0) rc = cfgrec_write(rec, path.c_str());
    cfgrec_free(&rec);
    base_ = read_file(path);
    return rc == 0 && base_.find(kZero) != std::string::npos;
  }
  std::string text(int tag) const {
    char line[64];
    snprintf(line, sizeof line, "Debug\t\t\t0x%x\r\n", tag);
    std::string out = base_;
    return out.replace(out.find(kZero), strlen(kZero), line);
  }

 private:
  static constexpr const char* kZero = "Debug\t\t\t0x0\r\n";
  std::string base_;
};

// Faults by kind: how many, and the first few of each.
class Faults {
 public:
  void add(const std::string& kind, const std::string& what) {
    auto& f = faults_[kind];
    if (++f.first <= 3) f.second.push_back(what);
  }
  bool empty() const { return faults_.empty(); }
  std::string text() const {
    std::string all;
    for (const auto& [kind, f] : faults_) {
      all += "\n" + kind + ": " + std::to_string(f.first);
      for (const std::string& what : f.second) all += "\n    " + what;
    }
    return all;
  }

 private:
  std::map<std::string, std::pair<int, std::vector<std::string>>> faults_;
};

std::string str(int n) { return std::to_string(n); }

class ReplaceRace : public ::testing::TestWithParam<Race> {};

TEST_P(ReplaceRace, ConcurrentSavesLeaveWholeVersionsAndReportWhatReachedTheFile) {
  const Race r = GetParam();
  const std::string kind = race::kind_name(r.kind);
  const std::string file = race::file_of(r.kind);
  const std::string target = config_dir() + "/" + file;
  SCOPED_TRACE(kind + ", seeds " + str(kSeed) + " + writer");

  std::error_code ec;
  for (const auto& n : names_in(config_dir())) fs::remove_all(config_dir() + "/" + n, ec);
  fs::remove_all(xrfs_test::install_root() + "/data/fs1", ec);

  // Every whole version, by its content.
  RecordTexts records;
  auto text_of = [&](int tag) {
    if (r.kind == race::INSTALL) return race::install_text(tag);
    if (r.kind == race::RECORD) return records.text(tag);
    return race::line_text(r.kind, tag);
  };
  if (r.kind == race::RECORD)
    ASSERT_TRUE(records.prepare(target));
  else
    write_file(target, text_of(0));
  std::map<std::string, int> version;
  version[text_of(0)] = 0;
  for (int w = 0; w < r.writers; ++w)
    for (int j = 0; j < r.saves; ++j) version[text_of(race::tag_of(w, j))] = race::tag_of(w, j);
  ASSERT_EQ(read_file(target), text_of(0));

  const std::string dir = xrfs_test::base_dir() + "/race-" + kind;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const std::string stop = dir + "/stop";
  auto log_of = [&](int w) { return dir + "/writer" + str(w) + ".log"; };
  pid_t reader = spawn({XRFS_REPLACE_RACER, "read", kind, dir + "/reader.log", stop});
  ASSERT_GT(reader, 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < r.writers; ++w) {
    std::vector<std::string> args = {XRFS_REPLACE_RACER, "write", kind, str(w), str(r.saves),
                                     str(int(kSeed) + w), log_of(w), dir + "/lock"};
    // Half of them create their temporaries under their names at once.
    if (w % 2 == 1) args.push_back("named");
    writers.push_back(spawn(args));
  }
  bool all_ended = true;
  for (pid_t pid : writers) all_ended = ended_well(pid) && all_ended;
  write_file(stop, "");
  ASSERT_TRUE(ended_well(reader)) << "the reader failed";
  ASSERT_TRUE(all_ended) << "a writer process failed";

  Faults faults;
  std::set<int> placed;       // versions some rename put in place
  std::map<int, int> result;  // every save's result, by version
  for (int w = 0; w < r.writers; ++w) {
    Log log = read_log(log_of(w));
    ASSERT_TRUE(log.ok) << "writer " << w << "'s log";
    ASSERT_EQ(int(log.saves.size()), r.saves) << "writer " << w << "'s saves";
    std::set<int> own;  // its versions its own renames put in place
    for (const Placed& p : log.placed) {
      if (p.failed) continue;
      const std::string rename = "writer " + str(w) + "'s rename for version " + str(p.tag);
      auto v = version.find(p.content);
      if (v == version.end()) {
        faults.add("torn file put in place by a rename",
                   rename + " put a torn file in place: " + shown(p.content));
        continue;
      }
      placed.insert(v->second);
      if (v->second == p.tag)
        own.insert(p.tag);
      else
        faults.add("another writer's version put in place by a rename",
                   rename + " put version " + str(v->second) + " in place");
    }
    for (const auto& [tag, rc] : log.saves) {
      result[tag] = rc;
      if (rc != 0)
        faults.add("save failed", "the save of version " + str(tag) + " failed (" + str(rc) + ")");
      else if (!own.count(tag))
        faults.add("success reported, version never in place",
                   "the save of version " + str(tag) + " reported success");
    }
  }
  auto failed_save = [&](int tag) { return result.count(tag) && result[tag] != 0; };
  for (int tag : placed)
    if (failed_save(tag))
      faults.add("failure reported, version in place",
                 "version " + str(tag) + " reached the file but its save reported failure");

  Log reads = read_log(dir + "/reader.log");
  ASSERT_TRUE(reads.ok) << "the reader's log";
  EXPECT_FALSE(reads.seen.empty()) << "the reader read nothing";
  for (const std::string& content : reads.seen) {
    auto v = version.find(content);
    if (v == version.end())
      faults.add("torn file seen by the reader", "no whole version: " + shown(content));
    else if (failed_save(v->second))
      faults.add("failed save seen by the reader", "version " + str(v->second));
  }

  const std::string final_text = read_file(target);
  auto v = version.find(final_text);
  if (v == version.end())
    faults.add("final file", "no whole version: " + shown(final_text));
  else if (failed_save(v->second))
    faults.add("final file", "version " + str(v->second) + ", whose save reported failure");

  for (const auto& n : names_in(config_dir()))
    if (n != file) faults.add("temporary left", "in the config folder: " + n);
  if (r.kind == race::INSTALL) {
    for (const auto& n : names_in(history_dir())) {
      if (n.rfind("fs1.cfg.", 0) != 0)
        faults.add("temporary left", "in the history folder: " + n);
      else if (!version.count(read_file(history_dir() + "/" + n)))
        faults.add("torn history copy", n + " is no whole version");
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.text();
}

void PrintTo(const Race& r, std::ostream* os) {
  *os << race::kind_name(r.kind) << ", " << r.writers << " writers x " << r.saves << " saves";
}

std::string race_name(const testing::TestParamInfo<Race>& info) {
  return race::kind_name(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(Writers, ReplaceRace, testing::ValuesIn(kRaces), race_name);

}  // namespace
