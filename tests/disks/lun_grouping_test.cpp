// Paths are grouped into LUNs through maps keyed on identity (lunfirsts.h,
// the volume list's index) with the same outcome as the rule they replace,
// kept here as the model: each path compared with every path before it by
// disk_same_lun, whose serial check built its texts anew at each call. Many
// random sets of serials, inquiry texts, labels and path states, drawn from
// small pools so that identities and labels meet often, with serials that
// identify nothing (empty, "unknown", blanks, the model's own words) and
// texts that fill their fields without a terminator.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/proto/nsdisk.h"
#include "disks/diskscan.h"
#include "disks/dvhinfo.h"
#include "disks/lunfirsts.h"

namespace {

// ---- the model: the rule as it was ----

constexpr size_t kSerial = 64, kInquiry = 32, kVendor = 8;

std::string unblanked(const char* text, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (text[i] != ' ') s += text[i];
  return s;
}

bool model_identifies(const std::string& serial, const char* inquiry) {
  if (serial.empty() || serial == "unknown") return false;
  const std::string s = unblanked(serial.c_str(), serial.size());
  if (s.empty()) return false;
  const std::string model = unblanked(inquiry, kInquiry);
  const size_t vendor = unblanked(inquiry, kVendor).size();
  return !(s.size() >= vendor && model.compare(0, s.size(), s) == 0);
}

bool model_same_lun(const char* sa, const char* ia, const char* sb, const char* ib) {
  if (!model_identifies(std::string(sa, strnlen(sa, kSerial)), ia)) return false;
  return std::strncmp(sa, sb, kSerial) == 0 && std::strncmp(ia, ib, kInquiry) == 0;
}

std::vector<std::string> g_log;

void capture(int level, const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_log.push_back(std::to_string(level) + " " + text);
}

// The list insert as it was: vol compared with every record before it.
int model_insert(const ns_disk_t& vol, std::vector<ns_disk_t>* list, bool no_multiple_paths) {
  bool said = false;
  for (const ns_disk_t& o : *list) {
    if (model_same_lun(o.text_s2, o.text_s7, vol.text_s2, vol.text_s7)) {
      if (no_multiple_paths) return 0;
      continue;
    }
    if (!said && std::strncmp(o.label, vol.label, sizeof vol.label) == 0) {
      capture(SYSLOG_WARNING,
              "Disk %s (serial %s) carries the label \"%s\" of another LUN, disk %s (serial %s); "
              "both are listed\n",
              vol.raw_device, vol.text_s2, vol.label, o.raw_device, o.text_s2);
      said = true;
    }
  }
  list->push_back(vol);
  return 1;
}

// ---- random texts ----

class Texts {
 public:
  explicit Texts(uint32_t seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // An inquiry text of up to 32 characters: vendor, product and revision
  // with blanks, at times filling all 32 bytes without a terminator.
  std::string inquiry() {
    static const char* const kinds[] = {"SIMVEND SIMLUN          0001", "VEND    PROD            1",
                                        "A       B", "        ONLYPRODUCT     7",
                                        "LONGVENDLONGPRODUCTNAMEXXREV1234"};
    return kinds[below(5)];
  }

  // A serial for inquiry: one that identifies, or one of the kinds that do
  // not, of up to 64 characters (at times all 64, no terminator).
  std::string serial(const std::string& inquiry) {
    switch (below(9)) {
      case 0:
        return "";
      case 1:
        return "unknown";
      case 2:
        return std::string(1 + below(3), ' ');
      case 3: {
        // The model's words, blanks moved about: a start of the inquiry
        // text that takes in at least its vendor (or falls short of it).
        std::string words = unblanked(inquiry.c_str(), inquiry.size());
        std::string s = words.substr(0, below(int(words.size()) + 1));
        for (int k = below(3); k > 0 && !s.empty(); --k)
          s.insert(size_t(below(int(s.size()))), " ");
        return s;
      }
      case 4:
        return std::string(64, char('A' + below(3)));
      default: {
        static const char* const serials[] = {"600A0B8000120001", "600A0B8000120002", "SN1",
                                              "SN 1", "unknown ", "SIMVENDX"};
        return serials[below(6)];
      }
    }
  }

  std::string label() {
    static const char* const labels[] = {"a", "b", "c", "XrfsDisk1", ""};
    return labels[below(5)];
  }

  // Copies text into a field of n bytes: terminated when shorter (and at
  // times with other bytes after the terminator, which no comparison
  // reads), else all n bytes without a terminator.
  void put(char* field, size_t n, const std::string& text) {
    std::memset(field, 0, n);
    std::memcpy(field, text.data(), std::min(n, text.size()));
    if (below(3) == 0)
      for (size_t i = text.size() + 1; i < n; ++i) field[i] = char('a' + below(26));
  }

 private:
  std::mt19937 rng_;
};

// ---- the tests ----

TEST(LunGrouping, SerialsIdentifyAsTheModelSays) {
  Texts t(11);
  for (int i = 0; i < 20000; ++i) {
    const std::string inq = t.inquiry();
    char inquiry[kInquiry + 1] = {};
    t.put(inquiry, kInquiry, inq);
    std::string serial = t.serial(inq);
    if (t.below(8) == 0) serial += std::string(1, '\0') + "tail";  // a NUL inside
    if (t.below(8) == 0) serial += std::string(40, 'Q');             // past 64 characters
    SCOPED_TRACE("serial '" + serial + "' inquiry '" + inq + "'");
    ASSERT_EQ(disk_serial_identifies(serial, inquiry), model_identifies(serial, inquiry));
    char field[kSerial + 1] = {};
    t.put(field, kSerial, serial);
    ASSERT_EQ(disk_serial_identifies(field, inquiry),
              model_identifies(std::string(field, strnlen(field, kSerial)), inquiry));
    ASSERT_EQ(lun_identity(field, inquiry).identifies, disk_serial_identifies(field, inquiry));
  }
}

// A passive path takes its label from the first active path of its LUN
// before it: the map's first path of an identity against the walk over
// every path before it.
TEST(LunGrouping, FirstActivePathOfEachLunAsTheModelFinds) {
  Texts t(23);
  for (int round = 0; round < 400; ++round) {
    const int n = 1 + t.below(60);
    std::vector<dvhinfo> paths(static_cast<size_t>(n));
    std::vector<bool> active(static_cast<size_t>(n));
    for (dvhinfo& d : paths) {
      std::memset(&d, 0, sizeof d);
      const std::string inq = t.inquiry();
      t.put(d.inquiry, sizeof d.inquiry, inq);
      t.put(d.serial, sizeof d.serial, t.serial(inq));
    }
    LunFirsts<dvhinfo> firsts;
    for (int i = 0; i < n; ++i) {
      const dvhinfo* want = nullptr;
      for (int j = 0; j < i && !want; ++j)
        if (active[size_t(j)] && model_same_lun(paths[size_t(j)].serial, paths[size_t(j)].inquiry,
                                                 paths[size_t(i)].serial, paths[size_t(i)].inquiry))
          want = &paths[size_t(j)];
      const LunIdentity id = lun_identity(paths[size_t(i)]);
      ASSERT_EQ(firsts.find(id), want) << "round " << round << ", path " << i;
      active[size_t(i)] = t.below(3) != 0;
      if (active[size_t(i)]) firsts.enter(id, &paths[size_t(i)]);
    }
  }
}

// The volume list: the same records in the same order, the same return of
// each insert and the same lines said, with one record per LUN or every
// path.
TEST(LunGrouping, VolumeListAsTheModelBuildsIt) {
  const auto saved_hook = lib_hooks.syslog_hook;
  const int saved_paths = lib_settings.no_multiple_paths;
  lib_hooks.syslog_hook = capture;
  Texts t(37);
  for (int round = 0; round < 600; ++round) {
    const bool one_per_lun = t.below(2) == 0;
    lib_settings.no_multiple_paths = one_per_lun;
    const int n = 1 + t.below(50);
    std::vector<ns_disk_t> recs(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ns_disk_t& v = recs[size_t(i)];
      std::memset(&v, 0, sizeof v);
      const std::string inq = t.inquiry();
      t.put(v.text_s7, sizeof v.text_s7, inq);
      t.put(v.text_s2, sizeof v.text_s2, t.serial(inq));
      t.put(v.label, sizeof v.label - 1, t.label());
      std::snprintf(v.raw_device, sizeof v.raw_device, "PhysicalDrive%d", i);
    }
    std::vector<int> want_returns, got_returns;
    std::vector<ns_disk_t> model;
    g_log.clear();
    for (const ns_disk_t& v : recs) want_returns.push_back(model_insert(v, &model, one_per_lun));
    const std::vector<std::string> want_log = g_log;

    g_log.clear();
    ns_disk_t* list = nullptr;
    for (const ns_disk_t& v : recs) got_returns.push_back(volume_list_insert(&v, &list));
    std::vector<std::string> got, want;
    for (const ns_disk_t* v = list; v; v = volume_list_next(v)) got.push_back(v->raw_device);
    for (const ns_disk_t& v : model) want.push_back(v.raw_device);
    volume_list_free(&list);
    SCOPED_TRACE("round " + std::to_string(round) + (one_per_lun ? ", one record per LUN" : ""));
    ASSERT_EQ(got_returns, want_returns);
    ASSERT_EQ(got, want);
    ASSERT_EQ(g_log, want_log);
  }
  lib_hooks.syslog_hook = saved_hook;
  lib_settings.no_multiple_paths = saved_paths;
}

}  // namespace
