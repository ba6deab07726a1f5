// Creating, copying, defaulting and comparing mount records.
#include "mountcfg/mntargs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/base/alloc.h"
#include "common/startup/root.h"
#include "mountcfg/regval.h"

namespace {

constexpr uint32_t kDefaultSysLogLevel = 6;

// The NIC blocks a record may hold, whatever its count claims.
uint32_t nics_in_use(const MntArgs* r) {
  return r->numnicargs < MNT_MAX_NICS ? r->numnicargs : MNT_MAX_NICS;
}

void point_nic_array(MntArgs* r) {
  r->nic_array = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&r->nics[0]));
}

}  // namespace

uint16_t MntArgsSysLogLevel() {
  DWORD level = kDefaultSysLogLevel;
  if (RegReadDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", &level) != 0)
    level = kDefaultSysLogLevel;
  return static_cast<uint16_t>(level > 0xFFFF ? 0xFFFF : level);
}

MntArgs* MntArgsNew() {
  brand_load();
  auto* r = static_cast<MntArgs*>(XR_ALLOC(sizeof(MntArgs)));
  if (!r) return nullptr;
  // Zeroing first matters because MntArgsSetDefaults sets only numeric rows: names, fstab_key,
  // reserved words, NIC blocks, numnicargs and nic_array all start at 0, which gives a record
  // without NICs.
  memset(r, 0, sizeof *r);
  MntArgsSetDefaults(r);
  r->syslog = MntArgsSysLogLevel();
  r->mntoptions |= MNTOPT_ALWAYS;
  return r;
}

void MntArgsFree(MntArgs** record) {
  if (!record) return;
  MntArgs* r = *record;
  *record = nullptr;
  if (r) XR_FREE(r);
}

MntArgs* MntArgsDup(const MntArgs* source) {
  MntArgs* r = MntArgsNew();
  if (r && source) (void)MntArgsCopy(r, source);
  return r;
}

int MntArgsCopy(MntArgs* destination, const MntArgs* source) {
  if (!destination || !source) return 22;
  // Copying a record onto itself returns at once, since memcpy must not be given overlapping
  // regions.
  if (destination == source) return 0;
  // The fixed part runs up to offset 1032, so it takes in nic_array at 1024. The destination's own
  // value is saved first and put back after the copy.
  uint64_t own_array = destination->nic_array;
  memcpy(destination, source, MNTARGS_FIXED_SIZE);
  // The source's nic_array points into the source; the copy must never keep it.
  destination->nic_array = own_array;
  // On success this points nic_array at the destination's own nics[0]. On 22 the nic_array saved
  // above stays.
  return MntArgsCopyDlan(destination, source);
}

int MntArgsCopyDlan(MntArgs* destination, const MntArgs* source) {
  if (!destination || !source) return 22;
  if (source->numnicargs > MNT_MAX_NICS) return 22;
  if (destination != source) {
    destination->dlan_global = source->dlan_global;
    // Only the source's blocks in use are copied; blocks after them in the destination keep their
    // old bytes. numnicargs is not copied here: MntArgsCopy carries it in the fixed part.
    for (uint32_t i = 0; i < source->numnicargs; ++i) destination->nics[i] = source->nics[i];
  }
  // nic_array is repointed even when destination and source are one record, and even with 0 NICs.
  point_nic_array(destination);
  return 0;
}

void DlanGlobalDefaults(DlanBlock* b) {
  // These are the same values fstab_read_proxy_global falls back to for an absent ProxyGlobal
  // value.
  b->Windowsize = 64;
  b->Sbufsize = 256;
  b->Sbufcount = 16;
  b->Lbufcount = 8;
  b->Ndmons = 8;
  b->XferTimeout = 200;
  b->ConnectTimeout = 60;
}

void MntArgsSetDefaults(MntArgs* r) {
  for (const MntDesc* row = MntDescTable; row->type != MNTDESC_TYPE_END; ++row)
    if (MntDescWidth(row) != 0) MntDescSet(row, r, row->def);
  r->mntoptions |= MNTOPT_ALWAYS;
  snprintf(r->fsdispname, sizeof r->fsdispname, "%s", "HYFS");
  DlanGlobalDefaults(&r->dlan_global);
  // This runs last so the derived bits match the values just set.
  MntArgsDeriveOptions(r);
}

void MntArgsZeroToDefault(MntArgs* r) {
  for (const MntDesc* row = MntDescTable; row->type != MNTDESC_TYPE_END; ++row)
    if (MntDescWidth(row) != 0 && row->min != 0 && MntDescGet(row, r) == 0)
      MntDescSet(row, r, row->def);
}

void MntArgsDeriveOptions(MntArgs* r) {
  struct Rule {
    uint64_t bit;
    bool changed;
  };
  // Each bit is set when its field differs from the constant and cleared otherwise. For example,
  // memalign 8 sets 0x8000 and memalign 4 clears it. Bits with no rule, such as MNTOPT_ALWAYS, are
  // left as they are.
  const Rule rules[] = {
      {MNTOPT_MAX_DMA_IOS, r->max_dma_ios != 0},
      {MNTOPT_MEMALIGN, r->memalign != 4},
      {MNTOPT_BLKBUFSIZE, r->blkbufsize != 65536},
      {MNTOPT_DIRCACHESIZE, r->dircachesize != 10485760},
      {MNTOPT_AUTO_DMA_READ, r->auto_dma_read_length != 1048577},
      {MNTOPT_AUTO_DMA_WRITE, r->auto_dma_write_length != 1048577},
      {MNTOPT_READAHEAD, r->buffercache_readahead != 16},
      {MNTOPT_CACHE_SIZES,
       r->xrnode_max != 4096 || r->bufferhighdirty != 3072 || r->bufferlowdirty != 1024},
      {MNTOPT_IOPENALTY, r->IOPenaltyTime != 300},
      {MNTOPT_IORETRY, r->IORetryTime != 0},
  };
  for (const Rule& rule : rules) {
    if (rule.changed)
      r->mntoptions |= rule.bit;
    else
      r->mntoptions &= ~rule.bit;
  }
}

namespace {

// The NIC blocks in use, in one order whatever order the record holds them
// in: each NIC is its own subkey of the store, which hands them back in its
// order, not in the order a page or a caller wrote them.
void sorted_nics(const MntArgs* r, DlanBlock (&out)[MNT_MAX_NICS]) {
  uint32_t n = nics_in_use(r);
  // Only the first n entries of out are filled and later compared; the rest are never read.
  memcpy(out, r->nics, n * sizeof(DlanBlock));
  std::sort(out, out + n, [](const DlanBlock& x, const DlanBlock& y) {
    // A byte order is used only to give one order. Records holding [eth1, eth0] and [eth0, eth1]
    // sort alike and compare equal.
    return memcmp(&x, &y, sizeof(DlanBlock)) < 0;
  });
}

}  // namespace

int MntArgsDiffNics(const MntArgs* a, const MntArgs* b, uint64_t* mask) {
  bool differ = a->numnicargs != b->numnicargs ||
                memcmp(&a->dlan_global, &b->dlan_global, sizeof(DlanBlock)) != 0;
  // The blocks are compared only when the counts are equal, so nics_in_use(a) also bounds b.
  if (!differ && nics_in_use(a) > 0) {
    DlanBlock x[MNT_MAX_NICS], y[MNT_MAX_NICS];
    sorted_nics(a, x);
    sorted_nics(b, y);
    differ = memcmp(x, y, nics_in_use(a) * sizeof(DlanBlock)) != 0;
  }
  if (!differ) return 0;
  // Every DLAN difference is reported under the single numnicargs row bit.
  if (mask) *mask |= mnt_bit(MNTBIT_NUMNICARGS);
  return 1;
}

int MntArgsDiff(const MntArgs* a, const MntArgs* b, uint64_t* mask) {
  uint64_t m = 0;
  for (const MntDesc* row = MntDescTable; row->type != MNTDESC_TYPE_END; ++row) {
    bool differ = false;
    if (row->type == MNTDESC_TYPE_TEXT)
      differ = strncmp(MntDescText(row, a), MntDescText(row, b), MNT_TEXT_SIZE) != 0;
    else if (MntDescWidth(row) != 0)
      differ = MntDescGet(row, a) != MntDescGet(row, b);
    if (differ) m |= mnt_bit(row->bit);
  }
  MntArgsDiffNics(a, b, &m);
  // m is built from zero, so *mask is replaced here, whereas MntArgsDiffNics only ORs into it.
  if (mask) *mask = m;
  return m != 0;
}
