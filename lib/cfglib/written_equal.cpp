// Whether two contexts agree on everything the writer writes; the measure of
// a writer round trip.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "cfglib/config.h"
#include "cfglib/writer.h"

namespace {

// Checks run one after another; the first failing one sets the result and the message, and every
// later fail is ignored.
class differ {
 public:
  explicit differ(std::string* out) : out_(out) {}
  bool same() const { return same_; }

  void fail(const std::string& what) {
    if (!same_) return;
    same_ = false;
    if (out_ != nullptr) *out_ = what;
  }

  // Booleans compare by truth only, so stored values 1 and 2 are equal, but a set and an unset
  // slot are not.
  void b(const std::string& what, const config_bool& x, const config_bool& y) {
    if (x.is_set() != y.is_set() || (x.value != 0) != (y.value != 0))
      fail(what + ": " + show(x) + " vs " + show(y));
  }
  // sized: bytes or blocks matter (not for 0, which is the same either way).
  void i(const std::string& what, const config_int& x, const config_int& y, bool sized = false,
         bool need_set = true) {
    bool differs = x.value != y.value || (need_set && x.is_set() != y.is_set());
    if (!differs && sized && x.value != 0 && bytes(x) != bytes(y)) differs = true;
    if (differs) fail(what + ": " + show(x) + " vs " + show(y));
  }
  // Texts must match exactly; the set flag matters only for nonempty texts.
  void s(const std::string& what, const config_string& x, const config_string& y) {
    // An empty path is not written and reads back as its empty default.
    if (x.text != y.text || (!x.text.empty() && x.is_set() != y.is_set()))
      fail(what + ": '" + x.text + "' vs '" + y.text + "'");
  }
  void n(const std::string& what, size_t x, size_t y) {
    if (x != y) fail(what + ": " + std::to_string(x) + " vs " + std::to_string(y));
  }
  void t(const std::string& what, const std::string& x, const std::string& y) {
    if (x != y) fail(what + ": '" + x + "' vs '" + y + "'");
  }

 private:
  // A slot without a source counts as blocks.
  static bool bytes(const config_int& v) { return v.source && v.source->unit == CONFIG_UNIT_BYTES; }
  static std::string show(const config_bool& v) {
    return v.is_set() ? std::to_string(v.value) : "unset";
  }
  // Unset values are still shown with their stored value, since need_set may have allowed the
  // values themselves to be compared.
  static std::string show(const config_int& v) {
    if (!v.is_set()) return std::to_string(v.value) + " (unset)";
    return std::to_string(v.value) + (bytes(v) ? " bytes" : "");
  }

  std::string* out_;
  bool same_ = true;
};

}  // namespace

// The order of the checks decides which difference is reported when several exist.
bool config_written_equal(const config_context* a, const config_context* b,
                          std::string* difference) {
  differ d(difference);
  d.b("ABMFreeLimit", a->ABMFreeLimit, b->ABMFreeLimit);
  d.i("AllocationStrategy", a->AllocationStrategy, b->AllocationStrategy);
  d.i("HaFsType", a->HaFsType, b->HaFsType);
  d.b("FileLocks", a->FileLocks, b->FileLocks);
  d.i("BrlResyncTimeout", a->BrlResyncTimeout, b->BrlResyncTimeout);
  d.i("BufferCacheSize", a->BufferCacheSize, b->BufferCacheSize);
  d.s("XrRootDir", a->XrRootDir, b->XrRootDir);
  d.b("DataMigration", a->DataMigration, b->DataMigration);
  d.i("DataMigrationThreadPoolSize", a->DataMigrationThreadPoolSize,
      b->DataMigrationThreadPoolSize);
  d.i("Debug", a->Debug, b->Debug);
  d.b("DirWarp", a->DirWarp, b->DirWarp);
  // The encoded form is compared, not the decoded value the writer prints.
  d.i("ExtentCountThreshold", a->ExtentCountThreshold, b->ExtentCountThreshold);
  d.b("EnableSpotlight", a->EnableSpotlight, b->EnableSpotlight);
  d.b("EnforceACLs", a->EnforceACLs, b->EnforceACLs);
  d.b("ForcePerfectFit", a->ForcePerfectFit, b->ForcePerfectFit);
  d.i("FsBlockSize", a->FsBlockSize, b->FsBlockSize);
  d.i("FsCapacityThreshold", a->FsCapacityThreshold, b->FsCapacityThreshold);
  d.b("GlobalSuperUser", a->GlobalSuperUser, b->GlobalSuperUser);
  d.i("InodeCacheSize", a->InodeCacheSize, b->InodeCacheSize);
  // Only the slots passed sized=true also compare bytes against blocks.
  d.i("InodeExpandMin", a->InodeExpandMin, b->InodeExpandMin, true);
  d.i("InodeExpandInc", a->InodeExpandInc, b->InodeExpandInc, true);
  d.i("InodeExpandMax", a->InodeExpandMax, b->InodeExpandMax, true);
  d.i("InodeDeleteMax", a->InodeDeleteMax, b->InodeDeleteMax);
  d.i("InodeStripeWidth", a->InodeStripeWidth, b->InodeStripeWidth, true);
  d.i("JournalSize", a->JournalSize, b->JournalSize, true);
  d.i("MaxConnections", a->MaxConnections, b->MaxConnections);
  d.i("MaxLogSize", a->MaxLogSize, b->MaxLogSize);
  d.i("MaxLogs", a->MaxLogs, b->MaxLogs);
  d.i("PerfectFitSize", a->PerfectFitSize, b->PerfectFitSize, true);
  d.b("RemoteNotification", a->RemoteNotification, b->RemoteNotification);
  d.b("ReservedSpace", a->ReservedSpace, b->ReservedSpace);
  d.b("FSMRealtime", a->FSMRealtime, b->FSMRealtime);
  d.b("FSMMemlock", a->FSMMemlock, b->FSMMemlock);
  d.b("Blocklets", a->Blocklets, b->Blocklets);
  // Written whether set or not.
  d.i("OpHangLimitSecs", a->OpHangLimitSecs, b->OpHangLimitSecs, false, false);
  d.b("Quotas", a->Quotas, b->Quotas);
  d.b("RestoreJournal", a->RestoreJournal, b->RestoreJournal);
  d.s("RestoreJournalDir", a->RestoreJournalDir, b->RestoreJournalDir);
  d.i("RestoreJournalMaxHours", a->RestoreJournalMaxHours, b->RestoreJournalMaxHours);
  d.i("RestoreJournalMaxMB", a->RestoreJournalMaxMB, b->RestoreJournalMaxMB);
  d.i("StripeAlignSize", a->StripeAlignSize, b->StripeAlignSize, true);
  d.i("TrimOnClose", a->TrimOnClose, b->TrimOnClose);
  d.i("ThreadPoolSize", a->ThreadPoolSize, b->ThreadPoolSize);
  d.i("UnixDirectoryCreationModeOnWindows", a->UnixDirectoryCreationModeOnWindows,
      b->UnixDirectoryCreationModeOnWindows);
  d.b("UnixIdFabricationOnWindows", a->UnixIdFabricationOnWindows, b->UnixIdFabricationOnWindows);
  d.i("UnixFileCreationModeOnWindows", a->UnixFileCreationModeOnWindows,
      b->UnixFileCreationModeOnWindows);
  d.i("UnixNobodyUidOnWindows", a->UnixNobodyUidOnWindows, b->UnixNobodyUidOnWindows);
  d.i("UnixNobodyGidOnWindows", a->UnixNobodyGidOnWindows, b->UnixNobodyGidOnWindows);
  d.b("WindowsSecurity", a->WindowsSecurity, b->WindowsSecurity);
  d.b("EventFiles", a->EventFiles, b->EventFiles);
  d.s("EventFileDir", a->EventFileDir, b->EventFileDir);
  d.b("AllocSessionReservation", a->AllocSessionReservation, b->AllocSessionReservation);

  // The counts are compared first; each loop below advances b's iterator in step with a's and runs
  // only while d.same(), so it never walks past b's end when the counts differ.
  d.n("disk types", a->disk_types.size(), b->disk_types.size());
  for (auto x = a->disk_types.begin(), y = b->disk_types.begin();
       d.same() && x != a->disk_types.end(); ++x, ++y) {
    std::string at = "disk type " + x->name.text + ": ";
    d.t(at + "name", x->name.text, y->name.text);
    d.i(at + "Sectors", x->Sectors, y->Sectors, false, false);  // written set or not
    d.i(at + "SectorSize", x->SectorSize, y->SectorSize);
  }

  d.n("disks", a->disks.size(), b->disks.size());
  for (auto x = a->disks.begin(), y = b->disks.begin(); d.same() && x != a->disks.end();
       ++x, ++y) {
    std::string at = "disk " + x->name.text + ": ";
    d.t(at + "name", x->name.text, y->name.text);
    d.t(at + "type", x->type_name.text, y->type_name.text);
    d.b(at + "Status", x->Status, y->Status);
    // Ordinal and index are compared by value alone.
    d.i(at + "ordinal", x->ordinal, y->ordinal, false, false);
    d.i(at + "index", x->index, y->index, false, false);
  }

  d.n("stripe groups", a->stripe_groups.size(), b->stripe_groups.size());
  for (auto x = a->stripe_groups.begin(), y = b->stripe_groups.begin();
       d.same() && x != a->stripe_groups.end(); ++x, ++y) {
    std::string at = "stripe group " + x->name.text + ": ";
    d.t(at + "name", x->name.text, y->name.text);
    d.b(at + "Status", x->Status, y->Status);
    d.i(at + "StripeBreadth", x->StripeBreadth, y->StripeBreadth, true);
    // Wrapping these in a config_int with no source compares the exact stored values, not their
    // truth, and ignores the set flag.
    d.i(at + "Metadata", {x->Metadata.value, nullptr}, {y->Metadata.value, nullptr}, false, false);
    d.i(at + "Journal", {x->Journal.value, nullptr}, {y->Journal.value, nullptr}, false, false);
    d.i(at + "Exclusive", {x->Exclusive.value, nullptr}, {y->Exclusive.value, nullptr}, false,
        false);
    d.b(at + "Read", x->Read, y->Read);
    d.b(at + "Write", x->Write, y->Write);
    d.i(at + "Rtmb", x->Rtmb, y->Rtmb);
    d.i(at + "Rtios", x->Rtios, y->Rtios);
    d.i(at + "RtmbReserve", x->RtmbReserve, y->RtmbReserve);
    d.i(at + "RtiosReserve", x->RtiosReserve, y->RtiosReserve);
    d.i(at + "RtTokenTimeout", x->RtTokenTimeout, y->RtTokenTimeout);
    d.i(at + "MultiPathMethod", x->MultiPathMethod, y->MultiPathMethod);
    d.i(at + "index", x->index, y->index, false, false);
    // Derived by validation from what is written.
    d.i(at + "user data", {x->user_data.value, nullptr}, {y->user_data.value, nullptr}, false,
        false);
    d.i(at + "realtime", x->rt_ios_effective, y->rt_ios_effective, false, false);
    d.i(at + "realtime reserve", x->rt_reserve_effective, y->rt_reserve_effective, false, false);
    d.n(at + "nodes", x->nodes.size(), y->nodes.size());
    // Nodes are compared by position, name and index.
    for (size_t k = 0; d.same() && k < x->nodes.size(); ++k) {
      d.t(at + "node name", x->nodes[k]->name.text, y->nodes[k]->name.text);
      d.i(at + "node index", x->nodes[k]->index, y->nodes[k]->index, false, false);
    }
    // Reading a written text back reverses the affinity list: compare the
    // names whatever their order.
    d.n(at + "affinities", x->affinities.size(), y->affinities.size());
    // Sorted copies make the comparison order-blind, but duplicate names must still match in
    // number.
    if (d.same()) {
      std::vector<std::string> xs, ys;
      for (const auto& a : x->affinities) xs.push_back(a.name);
      for (const auto& a : y->affinities) ys.push_back(a.name);
      std::sort(xs.begin(), xs.end());
      std::sort(ys.begin(), ys.end());
      for (size_t k = 0; d.same() && k < xs.size(); ++k) d.t(at + "affinity", xs[k], ys[k]);
    }
  }
  // The total is cast to int64_t so that it can be compared and shown through i.
  d.i("total data space", {static_cast<int64_t>(a->total_data_space), nullptr},
      {static_cast<int64_t>(b->total_data_space), nullptr}, false, false);
  return d.same();
}
