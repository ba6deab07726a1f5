// The file-system list at 1,000 and 10,000 file systems, each already in
// the list (every refresh after the first):
// - a scan's take of every listed name (FsListTakeEachListed, under the
//   list lock the dialog's redisplay waits on), with status records built
//   by a query that only names them, against the plain work: the same
//   records built, each found by its folded name in a hash map and put in
//   place of the one there;
// - the load of the configured file systems into the list (the part of
//   FsListLoadConfigured after its walk of the store:
//   FsListTakeConfigured), against copying the loaded list it takes.
// Each finds every name in the list once: within 5x of its anchor, and its
// time grows at most 12 times for 10 times the file systems, counted in
// steps of its plain work's growth (a find that walked the list made both
// grow with their square). The plain work itself grows faster than tenfold
// here: a status record is some 5 KB, so 10,000 of them leave the
// processor's caches where 1,000 stay in them, and each growth figure is
// the measure's own growth over its anchor's, times ten. The store is not
// used: its walk (VolListLoadConfigured) is linear on its own and would
// hide the list's part.
#include "bench/cfgdb/fslist_rows.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/cfgdb/vol_lists.h"
#include "mountcfg/fslist.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/mntargs.h"

namespace cfgdb_bench {
namespace {

[[noreturn]] void fail(const char* what, int rc) {
  fprintf(stderr, "%s: %d\n", what, rc);
  exit(1);
}

std::vector<std::string> names_of(int count) {
  std::vector<std::string> names;
  char name[32];
  for (int i = 0; i < count; ++i) {
    snprintf(name, sizeof name, "fs%05d", i);
    names.emplace_back(name);
  }
  return names;
}

// A status record that only carries the name: what the list does with the
// records, not how the store and the volumes are read, is measured.
int named_status(void*, const char* name, FsStatus** out) {
  int rc = FsStatusNew(out);
  if (rc == 0) snprintf((*out)->name, sizeof (*out)->name, "%s", name);
  return rc;
}

std::string folded(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// Milliseconds of one scan's take of every name into the list.
double take_ms(FsList* list, const std::vector<std::string>& names) {
  char err[256];
  int taken = 0;
  const double t0 = xrbench::now_seconds();
  int rc = FsListTakeEachListed(list, names, &named_status, nullptr, &taken, err, sizeof err);
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  if (rc != 0 || taken != static_cast<int>(names.size())) fail("take", rc);
  return ms;
}

// Milliseconds of the plain work of a take: each record built, found by its
// folded name and put in place of the one there.
double plain_take_ms(std::unordered_map<std::string, FsStatus*>* held,
                     const std::vector<std::string>& names) {
  const double t0 = xrbench::now_seconds();
  for (const std::string& name : names) {
    FsStatus* st = nullptr;
    if (named_status(nullptr, name.c_str(), &st) != 0) fail("status", 12);
    FsStatus*& slot = (*held)[folded(name)];
    FsStatusFree(&slot);
    slot = st;
  }
  return (xrbench::now_seconds() - t0) * 1e3;
}

// Milliseconds of one load into the list: a copy of the configured file
// systems taken by the list.
double load_ms(FsList* list, const VolList* configured) {
  const double t0 = xrbench::now_seconds();
  VolList* copy = copy_list(configured);
  std::string failed;
  int rc = FsListTakeConfigured(list, copy, &failed);
  VolListFree(&copy);
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  if (rc != 0) fail("load", rc);
  return ms;
}

// Milliseconds of the copy alone.
double copy_ms(const VolList* configured) {
  const double t0 = xrbench::now_seconds();
  VolList* copy = copy_list(configured);
  VolListFree(&copy);
  return (xrbench::now_seconds() - t0) * 1e3;
}

// The growth of a measure from the size before to ten times it, in steps of
// its anchor's growth: each round's figure at the size before is scaled by
// the anchor's growth in that round over tenfold, so a measure that grows
// as its plain work does shows 10.
xrbench::Row grown(const std::string& measure, const xrbench::Row& now,
                   const xrbench::Row& before) {
  xrbench::Row g{measure, "ms", xrbench::Goal::AtMost, 12.0, now.ours, {}};
  for (size_t i = 0; i < before.ours.size() && i < now.anchor.size(); ++i)
    g.anchor.push_back(before.ours[i] * (now.anchor[i] / before.anchor[i]) / 10.0);
  return g;
}

}  // namespace

bool fslist_rows(const xrbench::Args& args) {
  const std::vector<int> sizes =
      args.smoke ? std::vector<int>{10, 100} : std::vector<int>{1000, 10000};
  bool holds = true;
  std::vector<xrbench::Row> growth;
  std::vector<xrbench::Row> previous;  // the take's and the load's at the size before
  for (int count : sizes) {
    const std::vector<std::string> names = names_of(count);
    FsList* list = FsListCreate();
    if (!list) fail("list", 12);
    std::unordered_map<std::string, FsStatus*> held;
    take_ms(list, names);  // the entries made: the figures are of the next scans
    plain_take_ms(&held, names);
    xrbench::Row take{"file-system list: a scan's take of " + std::to_string(count) +
                          " listed file systems, each in the list, vs finding each in a hash map",
                      "ms", xrbench::Goal::AtMost, 5.0, {}, {}};
    xrbench::interleave(&take, args.reps, [&] { return take_ms(list, names); },
                        [&] { return plain_take_ms(&held, names); });
    holds = xrbench::print_row(take) && holds;
    for (auto& [key, st] : held) FsStatusFree(&st);
    FsListDestroy(&list);

    VolList* configured = configured_list(count);
    list = FsListCreate();
    if (!list) fail("list", 12);
    load_ms(list, configured);  // the entries made
    xrbench::Row load{"file-system list: a load of " + std::to_string(count) +
                          " configured file systems, each in the list, vs copying them",
                      "ms", xrbench::Goal::AtMost, 5.0, {}, {}};
    xrbench::interleave(&load, args.reps, [&] { return load_ms(list, configured); },
                        [&] { return copy_ms(configured); });
    holds = xrbench::print_row(load) && holds;
    FsListDestroy(&list);
    VolListFree(&configured);

    if (!previous.empty()) {
      const std::string tenth = std::to_string(count / 10);
      growth.push_back(grown("file-system list: a scan's take at " + std::to_string(count) +
                                 " vs " + tenth + " (10x file systems, linear)",
                             take, previous[0]));
      growth.push_back(grown("file-system list: a load at " + std::to_string(count) + " vs " +
                                 tenth + " (10x file systems, linear)",
                             load, previous[1]));
    }
    previous = {take, load};
  }
  for (const xrbench::Row& g : growth) holds = xrbench::print_row(g) && holds;
  return holds;
}

}  // namespace cfgdb_bench
