// Reading a configuration text back into a record, and the comparison of a
// record with what its written text reads back as.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cfglib/config.h"
#include "cfglib/numbers.h"
#include "cfglib/parse.h"
#include "labeler/cfgrec_private.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "winsim/status.h"

using cfgrec_detail::put_text;

namespace {

constexpr config_sign U = CONFIG_UNSIGNED;
constexpr config_sign S = CONFIG_SIGNED;

class Reader {
 public:
  Reader(const config_context* ctx, CfgRecord* out, std::string* why)
      : ctx_(ctx), out_(out), why_(why) {}

  int run() {
    globals();
    if (ok_) disk_types();
    if (ok_) disks();
    if (ok_) stripe_groups();
    return ok_ ? 0 : rc_;
  }

 private:
  void fail(int rc, const std::string& why) {
    if (!ok_) return;
    ok_ = false;
    rc_ = rc;
    if (why_) *why_ = why;
  }

  // A number into its record field through config_fit, with the sign its
  // statement reads it with: a value the field cannot hold is refused.
  template <typename T>
  void fit(int64_t value, config_sign sign, const char* what, T* f) {
    if (!config_fit(value, sign, f)) fail(W_EINVAL, std::string(what) + " does not fit the record");
  }
  template <typename T>
  void num(const config_int& s, config_sign sign, const char* what, T* f) {
    if (s.is_set()) fit(s.value, sign, what, f);
  }
  // A 64-bit field of an unsigned setting: its bit pattern (see cfgrecord.h).
  void bits(const config_int& s, int64_t* f) {
    if (s.is_set()) *f = s.value;
  }
  void flag(const config_bool& s, int32_t* f) {
    if (s.is_set()) *f = s.value ? 1 : 0;
  }
  void text(const config_string& s, char* f) {
    if (s.is_set()) put_text(f, s.text.c_str(), CFGREC_TEXT_SIZE - 1);
  }
  // A size kept in blocks: a plain number counts blocks, one with a suffix
  // bytes (unsigned), which must be a whole number of blocks. The count in
  // *f as the slot keeps numbers (an unsigned count as its bit pattern).
  bool blocks(const config_int& s, const char* what, int64_t* f) {
    if (!s.is_set()) return false;
    if (s.source && s.source->unit == CONFIG_UNIT_BYTES && s.value != -1) {
      const uint64_t bytes = static_cast<uint64_t>(s.value);
      if (bs_ <= 0 || bytes % static_cast<uint64_t>(bs_) != 0) {
        fail(W_EINVAL, std::string(what) + " is not a whole number of blocks");
        return false;
      }
      *f = static_cast<int64_t>(bytes / static_cast<uint64_t>(bs_));
    } else {
      *f = s.value;
    }
    return true;
  }

  void globals() {
    const config_context& c = *ctx_;
    CfgRecGlobals& g = out_->g;
    num(c.FsBlockSize, U, "FsBlockSize", &g.FsBlockSize);
    bs_ = g.FsBlockSize;
    num(c.AllocationStrategy, U, "AllocationStrategy", &g.AllocationStrategy);
    num(c.BrlResyncTimeout, U, "BrlResyncTimeout", &g.BrlResyncTimeout);
    num(c.BufferCacheSize, U, "BufferCacheSize", &g.BufferCacheSize);
    flag(c.DataMigration, &g.DataMigration);
    num(c.DataMigrationThreadPoolSize, U, "DataMigrationThreadPoolSize",
        &g.DataMigrationThreadPoolSize);
    if (c.Debug.is_set()) {
      // A mask of 32 bits, kept bit for bit.
      uint32_t mask = 0;
      fit(c.Debug.value, U, "Debug", &mask);
      g.Debug = static_cast<int32_t>(mask);
    }
    flag(c.DirWarp, &g.DirWarp);
    flag(c.EventFiles, &g.EventFiles);
    text(c.EventFileDir, g.EventFileDir);
    flag(c.FileLocks, &g.FileLocks);
    flag(c.ForcePerfectFit, &g.ForcePerfectFit);
    flag(c.FSMRealtime, &g.FSMRealtime);
    flag(c.FSMMemlock, &g.FSMMemlock);
    flag(c.GlobalSuperUser, &g.GlobalSuperUser);
    num(c.InodeCacheSize, U, "InodeCacheSize", &g.InodeCacheSize);
    bits(c.InodeDeleteMax, &g.InodeDeleteMax);
    flag(c.ABMFreeLimit, &g.ABMFreeLimit);
    blocks(c.InodeExpandMin, "InodeExpandMin", &g.InodeExpandMin);
    blocks(c.InodeExpandInc, "InodeExpandInc", &g.InodeExpandInc);
    blocks(c.InodeExpandMax, "InodeExpandMax", &g.InodeExpandMax);
    int64_t v = 0;
    if (blocks(c.InodeStripeWidth, "InodeStripeWidth", &v))
      fit(v, U, "InodeStripeWidth", &g.InodeStripeWidth);
    num(c.JournalSize, U, "JournalSize", &g.JournalSize);
    num(c.MaxConnections, U, "MaxConnections", &g.MaxConnections);
    num(c.MaxLogs, S, "MaxLogs", &g.MaxLogs);
    num(c.MaxLogSize, U, "MaxLogSize", &g.MaxLogSize);
    flag(c.ReservedSpace, &g.ReservedSpace);
    num(c.OpHangLimitSecs, S, "OpHangLimitSecs", &g.OpHangLimitSecs);
    if (blocks(c.PerfectFitSize, "PerfectFitSize", &v))
      fit(v, U, "PerfectFitSize", &g.PerfectFitSize);
    flag(c.Quotas, &g.Quotas);
    flag(c.RestoreJournal, &g.RestoreJournal);
    text(c.RestoreJournalDir, g.RestoreJournalDir);
    num(c.RestoreJournalMaxHours, U, "RestoreJournalMaxHours", &g.RestoreJournalMaxHours);
    num(c.RestoreJournalMaxMB, U, "RestoreJournalMaxMB", &g.RestoreJournalMaxMB);
    if (blocks(c.StripeAlignSize, "StripeAlignSize", &v))
      fit(v, S, "StripeAlignSize", &g.StripeAlignSize);
    num(c.ThreadPoolSize, U, "ThreadPoolSize", &g.ThreadPoolSize);
    bits(c.TrimOnClose, &g.TrimOnClose);
    text(c.XrRootDir, g.XrRootDir);
    num(c.UnixDirectoryCreationModeOnWindows, S, "UnixDirectoryCreationModeOnWindows",
        &g.UnixDirectoryCreationModeOnWindows);
    num(c.UnixFileCreationModeOnWindows, S, "UnixFileCreationModeOnWindows",
        &g.UnixFileCreationModeOnWindows);
    flag(c.UnixIdFabricationOnWindows, &g.UnixIdFabricationOnWindows);
    num(c.UnixNobodyGidOnWindows, S, "UnixNobodyGidOnWindows", &g.UnixNobodyGidOnWindows);
    num(c.UnixNobodyUidOnWindows, S, "UnixNobodyUidOnWindows", &g.UnixNobodyUidOnWindows);
    flag(c.WindowsSecurity, &g.WindowsSecurity);
    num(c.HaFsType, U, "HaFsType", &g.HaFsType);
  }

  void disk_types() {
    for (const config_disktype& dt : ctx_->disk_types) {
      const char* name = dt.name.text.c_str();
      CfgRecDiskType* t = add_named(&out_->disk_types, name, cfgrec_dtype_find, cfgrec_dtype_add);
      if (!t) return;
      if (dt.Sectors.is_set()) t->sectors = dt.Sectors.value;  // unsigned, its bit pattern
      num(dt.SectorSize, U, "SectorSize", &t->sector_size);
    }
  }

  void disks() {
    for (const config_disk& d : ctx_->disks) {
      if (d.ordinal.value < 0) continue;  // known only from a Node line
      CfgRecDisk* r = add_named(&out_->disks, d.name.text.c_str(), cfgrec_disk_find, cfgrec_disk_add);
      if (!r) return;
      r->status = d.Status.is_set() && !d.Status.value ? CFGREC_STATUS_DOWN : 0;
      put_text(r->type_name, d.type_name.text.c_str(), CFGREC_ELEM_NAME_MAX);
      if (d.DeviceName.is_set() && !cfgrec_name_add(&r->device_names, d.DeviceName.text.c_str()))
        return fail(W_ENOMEM, "out of memory");
    }
  }

  void stripe_groups() {
    for (const config_stripegroup& sg : ctx_->stripe_groups) {
      CfgRecStripeGroup* r =
          add_named(&out_->stripe_groups, sg.name.text.c_str(), cfgrec_sg_find, cfgrec_sg_add);
      if (!r) return;
      r->status = sg.Status.is_set() && !sg.Status.value ? CFGREC_STATUS_DOWN : 0;
      if (sg.Read.is_set()) r->Read = sg.Read.value ? 1 : 0;
      if (sg.Write.is_set()) r->Write = sg.Write.value ? 1 : 0;
      if (sg.Exclusive.is_set()) r->Exclusive = sg.Exclusive.value ? 1 : 0;
      if (sg.Metadata.is_set()) r->MetaData = sg.Metadata.value ? 1 : 0;
      if (sg.Journal.is_set()) r->Journal = sg.Journal.value ? 1 : 0;
      num(sg.MultiPathMethod, U, "MultiPathMethod", &r->MultiPathMethod);
      int64_t breadth = 0;
      if (blocks(sg.StripeBreadth, "StripeBreadth", &breadth))
        fit(breadth, U, "StripeBreadth", &r->StripeBreadth);
      num(sg.Rtios, U, "Rtios", &r->Rtios);
      num(sg.Rtmb, U, "Rtmb", &r->Rtmb);
      num(sg.RtiosReserve, U, "RtiosReserve", &r->RtiosReserve);
      num(sg.RtmbReserve, U, "RtmbReserve", &r->RtmbReserve);
      num(sg.RtTokenTimeout, U, "RtTokenTimeout", &r->RtTokenTimeout);
      if (!ok_) return;
      for (const config_disk* n : sg.nodes) {
        const char* name = n ? n->name.text.c_str() : "";
        if (cfgrec_name_find(r->nodes, name))
          return fail(W_EINVAL, std::string("disk ") + name + " named twice in a stripe group");
        if (!cfgrec_name_add(&r->nodes, name)) return fail(W_ENOMEM, "out of memory");
      }
      // The library keeps affinities newest first; the record in file order.
      for (auto a = sg.affinities.rbegin(); a != sg.affinities.rend(); ++a)
        if (!cfgrec_name_add(&r->affinities, a->name.c_str()))
          return fail(W_EINVAL, "affinity " + a->name + " named twice");
    }
  }

  template <typename T, typename Find, typename Add>
  T* add_named(T** list, const char* name, Find find, Add add) {
    if (strlen(name) > CFGREC_ELEM_NAME_MAX || find(*list, name)) {
      fail(W_EINVAL, std::string("name ") + name + " is too long or used twice");
      return nullptr;
    }
    T* e = add(list, name);
    if (!e) fail(W_ENOMEM, "out of memory");
    return e;
  }

  const config_context* ctx_;
  CfgRecord* out_;
  std::string* why_;
  int64_t bs_ = 0;
  bool ok_ = true;
  int rc_ = 0;
};

// The record as its written text reads back: booleans 0 or 1, the withdrawn
// settings at their defaults, a disk type's
// sector size 0 as 512, a multipath method past Cycle as Static, no used
// flags, reserved fields and constants 0. (The inode-expansion values are
// never written as a set the language resets.)
int as_written(const CfgRecord* rec, CfgRecord** out) {
  int rc = cfgrec_new(out);
  if (rc != 0) return rc;
  CfgRecord* w = *out;
  if (cfgrec_copy(w, rec) != 0) return W_ENOMEM;
  CfgRecord* fresh = nullptr;
  if (cfgrec_new(&fresh) != 0) return W_ENOMEM;
  const CfgRecGlobals& d = fresh->g;
  CfgRecGlobals& g = w->g;
  for (int32_t* f : {&g.DataMigration, &g.DirWarp, &g.FileLocks, &g.ForcePerfectFit,
                     &g.GlobalSuperUser, &g.ReservedSpace, &g.FSMRealtime, &g.FSMMemlock,
                     &g.Quotas, &g.RestoreJournal, &g.UnixIdFabricationOnWindows,
                     &g.WindowsSecurity, &g.EventFiles, &g.ABMFreeLimit})
    *f = *f ? 1 : 0;
  g.AttrTokenSize = d.AttrTokenSize;
  g.BufferPoolSize = d.BufferPoolSize;
  g.DirCacheSize = d.DirCacheSize;
  g.DirFDCacheSize = d.DirFDCacheSize;
  g.IoHangLimitSecs = d.IoHangLimitSecs;
  g.JournalIcBufSize = d.JournalIcBufSize;
  g.JournalIcBufNum = d.JournalIcBufNum;
  g.MbufSize = d.MbufSize;
  g.Mbufs = d.Mbufs;
  g.ReaddirForcedVersion = d.ReaddirForcedVersion;
  g.Reserved = 0;
  // HaFsType is compared as it stands: the text carries HaUnmanaged and
  // HaUnmonitored (no line), and a record of another type does not read back.
  cfgrec_free(&fresh);
  for (CfgRecDiskType* t = w->disk_types; t; t = t->next)
    if (t->sector_size == 0) t->sector_size = 512;
  for (CfgRecDisk* dk = w->disks; dk; dk = dk->next) dk->used = 0;
  for (CfgRecStripeGroup* sg = w->stripe_groups; sg; sg = sg->next) {
    sg->reserved1 = 0;
    sg->reserved2 = 0;
    sg->part_constant = 0;
    sg->Read = sg->Read ? 1 : 0;
    sg->Write = sg->Write ? 1 : 0;
    sg->Exclusive = sg->Exclusive ? 1 : 0;
    sg->MetaData = sg->MetaData ? 1 : 0;
    sg->Journal = sg->Journal ? 1 : 0;
    sg->status &= CFGREC_STATUS_DOWN;
    // Every method the language has no word for is written as Static.
    if (sg->MultiPathMethod > CFGREC_MP_CYCLE) sg->MultiPathMethod = CFGREC_MP_STATIC;
  }
  for (CfgRecDisk* dk = w->disks; dk; dk = dk->next) dk->status &= CFGREC_STATUS_DOWN;
  return 0;
}

}  // namespace

int cfgrec_parse_text(const char* text, size_t length, CfgRecord* out, std::string* messages) {
  if (messages) messages->clear();
  if (!text || !out) return W_EINVAL;
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, CONFIG_MSG_WARNING) != 0 || !ctx) return W_ENOMEM;
  int rc = 0;
  try {
    // The text as every load reads it: parsed, then the language's
    // post-parse step.
    config_parse_buffer(ctx, text, length);
    config_fix_inode_expand(-1, ctx);
    if (config_error_count(ctx) > 0) {
      rc = W_EINVAL;
      if (messages) {
        char* all = nullptr;
        config_get_messages(ctx, &all, CONFIG_MSG_FORMAT_TEXT);
        if (all) *messages = all;
        free(all);
      }
    } else {
      cfgrec_set_defaults(out);
      rc = Reader(ctx, out, messages).run();
    }
  } catch (const std::bad_alloc&) {
    rc = W_ENOMEM;
  }
  config_context_free(ctx);
  return rc;
}

int cfgrec_written_equal(const CfgRecord* rec, const CfgRecord* back) {
  if (!rec || !back) return 0;
  CfgRecord* w = nullptr;
  int rc = as_written(rec, &w);
  int equal = rc == 0 && cfgrec_compare(CFGREC_PART_ALL, w, back) == 0 &&
              w->g.HaFsType == back->g.HaFsType;
  cfgrec_free(&w);
  return equal ? 1 : 0;
}
