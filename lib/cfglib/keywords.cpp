// Keyword tables of the scanner states.
#include "cfglib/keywords.h"

#include <array>
#include <string>
#include <unordered_map>

#include "cfglib/config.h"

namespace {

// One spelling with its id and the states that recognise it beyond the Globals state.
struct keyword_entry {
  const char* name;
  int id;
  unsigned states;  // bit per cfg_scan_state; the Globals state knows all
};

// One bit per scanner state that has keywords of its own. CFG_STATE_MEDIATYPE has no mask, so its
// map stays empty; Globals needs none, since every entry joins it.
constexpr unsigned S_HEAD = 1u << CFG_STATE_HEAD;
constexpr unsigned S_DT = 1u << CFG_STATE_DISKTYPE;
constexpr unsigned S_DISK = 1u << CFG_STATE_DISK;
constexpr unsigned S_SG = 1u << CFG_STATE_STRIPEGROUP;

// Entries whose states mask is 0 are recognised only in the Globals state. Keys are folded to
// lower case, and emplace keeps the first entry if two spellings ever fold to the same key.
constexpr keyword_entry kKeywords[] = {
    // Section names.
    {"DiskType", KW_DiskType, S_HEAD},
    {"Disk", KW_Disk, S_HEAD},
    {"StripeGroup", KW_StripeGroup, S_HEAD},
    {"MediaType", KW_MediaType, S_HEAD},
    // Section statements and their values.
    {"Sectors", KW_Sectors, S_DT},
    {"SectorSize", KW_SectorSize, S_DT},
    {"Status", KW_Status, S_DISK | S_SG},
    {"Up", KW_Up, S_DISK | S_SG},
    {"Down", KW_Down, S_DISK | S_SG},
    {"Type", KW_Type, S_DISK | S_SG},
    {"DeviceName", KW_DeviceName, S_DISK},
    {"Regular", KW_Regular, S_SG},
    {"Node", KW_Node, S_SG},
    {"Affinity", KW_Affinity, S_SG},
    {"BWMFields", KW_BWMFields, S_SG},
    {"Exclusive", KW_Exclusive, S_SG},
    {"Metadata", KW_Metadata, S_SG},
    {"Journal", KW_Journal, S_SG},
    {"MultiPathMethod", KW_MultiPathMethod, S_SG},
    {"Rotate", KW_Rotate, S_SG},
    {"Static", KW_Static, S_SG},
    {"Sticky", KW_Sticky, S_SG},
    {"Balance", KW_Balance, S_SG},
    {"Cycle", KW_Cycle, S_SG},
    {"Yes", KW_Yes, S_SG},
    {"No", KW_No, S_SG},
    {"StripeBreadth", KW_StripeBreadth, S_SG},
    {"StripeClusters", KW_StripeClusters, S_SG},
    {"Read", KW_Read, S_SG},
    {"Write", KW_Write, S_SG},
    {"Enabled", KW_Enabled, S_SG},
    {"Disabled", KW_Disabled, S_SG},
    {"Rtios", KW_Rtios, S_SG},
    {"Rtmb", KW_Rtmb, S_SG},
    {"RtiosReserve", KW_RtiosReserve, S_SG},
    {"RtmbReserve", KW_RtmbReserve, S_SG},
    {"RtTokenTimeout", KW_RtTokenTimeout, S_SG},
    // Globals values.
    {"Round", KW_Round, 0},
    {"Fill", KW_Fill, 0},
    {"HaUnmonitored", KW_HaUnmonitored, 0},
    {"HaShared", KW_HaShared, 0},
    {"HaManaged", KW_HaManaged, 0},
    {"HaUnmanaged", KW_HaUnmanaged, 0},
    // Globals statements.
    {"ABMFreeLimit", TK_ABMFreeLimit, 0},
    {"AllocationStrategy", TK_AllocationStrategy, 0},
    {"AllocSessionReservation", TK_AllocSessionReservation, 0},
    {"BrlResyncTimeout", TK_BrlResyncTimeout, 0},
    {"BufferCacheSize", TK_BufferCacheSize, 0},
    {"XrRootDir", TK_XrRootDir, 0},
    {"DataMigration", TK_DataMigration, 0},
    {"DataMigrationThreadPoolSize", TK_DataMigrationThreadPoolSize, 0},
    {"Debug", TK_Debug, 0},
    {"DirWarp", TK_DirWarp, 0},
    {"EnableSpotlight", TK_EnableSpotlight, 0},
    {"EnforceACLs", TK_EnforceACLs, 0},
    {"EventFileDir", TK_EventFileDir, 0},
    {"EventFiles", TK_EventFiles, 0},
    {"ExtentCountThreshold", TK_ExtentCountThreshold, 0},
    {"FileLocks", TK_FileLocks, 0},
    {"ForcePerfectFit", TK_ForcePerfectFit, 0},
    {"ForceStripeAlignment", TK_ForceStripeAlignment, 0},
    {"FsBlockSize", TK_FsBlockSize, 0},
    {"FsCapacityThreshold", TK_FsCapacityThreshold, 0},
    {"FSMMemlock", TK_FSMMemlock, 0},
    {"FSMRealtime", TK_FSMRealtime, 0},
    {"GlobalSuperUser", TK_GlobalSuperUser, 0},
    {"HaFsType", TK_HaFsType, 0},
    {"InodeCacheSize", TK_InodeCacheSize, 0},
    {"InodeDeleteMax", TK_InodeDeleteMax, 0},
    {"InodeExpandMin", TK_InodeExpandMin, 0},
    {"InodeExpandInc", TK_InodeExpandInc, 0},
    {"InodeExpandMax", TK_InodeExpandMax, 0},
    {"InodeStripeWidth", TK_InodeStripeWidth, 0},
    {"JournalSize", TK_JournalSize, 0},
    {"MaxConnections", TK_MaxConnections, 0},
    {"MaxLogSize", TK_MaxLogSize, 0},
    {"MaxLogs", TK_MaxLogs, 0},
    {"OpHangLimitSecs", TK_OpHangLimitSecs, 0},
    {"PerfectFitSize", TK_PerfectFitSize, 0},
    {"Quotas", TK_Quotas, 0},
    {"RemoteNotification", TK_RemoteNotification, 0},
    {"ReservedSpace", TK_ReservedSpace, 0},
    {"RestoreJournal", TK_RestoreJournal, 0},
    {"RestoreJournalDir", TK_RestoreJournalDir, 0},
    {"RestoreJournalMaxHours", TK_RestoreJournalMaxHours, 0},
    {"RestoreJournalMaxMB", TK_RestoreJournalMaxMB, 0},
    {"StripeAlignSize", TK_StripeAlignSize, 0},
    {"ThreadPoolSize", TK_ThreadPoolSize, 0},
    {"TrimOnClose", TK_TrimOnClose, 0},
    {"UnixDirectoryCreationModeOnWindows", TK_UnixDirectoryCreationModeOnWindows, 0},
    {"UnixFileCreationModeOnWindows", TK_UnixFileCreationModeOnWindows, 0},
    {"UnixIdFabricationOnWindows", TK_UnixIdFabricationOnWindows, 0},
    {"UnixNobodyGidOnWindows", TK_UnixNobodyGidOnWindows, 0},
    {"UnixNobodyUidOnWindows", TK_UnixNobodyUidOnWindows, 0},
    {"WindowsSecurity", TK_WindowsSecurity, 0},
    {"Blocklets", TK_Blocklets, 0},
    // Withdrawn Globals statements.
    {"AttrTokenSize", TK_AttrTokenSize, 0},
    {"MaxMBPerClientReserve", TK_MaxMBPerClientReserve, 0},
    {"StaticInodes", TK_StaticInodes, 0},
    {"BufferPoolSize", TK_BufferPoolSize, 0},
    {"DirCacheSize", TK_DirCacheSize, 0},
    {"DirFDCacheSize", TK_DirFDCacheSize, 0},
    {"IoHangLimitSecs", TK_IoHangLimitSecs, 0},
    {"MbufSize", TK_MbufSize, 0},
    {"Mbufs", TK_Mbufs, 0},
    {"JournalIcBufSize", TK_JournalIcBufSize, 0},
    {"JournalIcBufNum", TK_JournalIcBufNum, 0},
    {"ReaddirForcedVersion", TK_ReaddirForcedVersion, 0},
};

// Any text longer than this is turned down before lower-casing. The bound must be no shorter than
// the longest spelling, "UnixDirectoryCreationModeOnWindows" at 34 characters, or that keyword
// would never be found.
constexpr size_t kLongestKeyword = 40;

// Only ASCII capitals are changed and other bytes pass through untouched, so the result does not
// depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using keyword_map = std::unordered_map<std::string, int>;

// One map per state, built on first use (thread-safe static initialisation)
// and constant afterwards.
const std::array<keyword_map, CFG_STATE_COUNT>& maps() {
  // The maps are built once: every entry goes into the Globals map, and into each later state
  // whose bit is set in its mask.
  static const std::array<keyword_map, CFG_STATE_COUNT> tables = [] {
    std::array<keyword_map, CFG_STATE_COUNT> t;
    for (const auto& k : kKeywords) {
      std::string key = lower(k.name);
      t[CFG_STATE_GLOBALS].emplace(key, k.id);
      for (int s = CFG_STATE_HEAD; s < CFG_STATE_COUNT; ++s)
        if (k.states & (1u << s)) t[s].emplace(key, k.id);
    }
    return t;
  }();
  return tables;
}

}  // namespace

int cfg_keyword_lookup(int state, std::string_view text) {
  // 0 means "not a keyword"; no id is 0, since keyword ids start at 1000 and Globals token numbers
  // at 263. A state outside the range also gives 0.
  if (state < 0 || state >= CFG_STATE_COUNT || text.size() > kLongestKeyword) return 0;
  const keyword_map& m = maps()[state];
  // The text is folded like the keys, so "sectorsize" finds SectorSize in the DiskType state,
  // while in the Disk state the same text gives 0.
  auto it = m.find(lower(text));
  return it == m.end() ? 0 : it->second;
}

// Scans the table in order and returns the first spelling with this id; the result points into the
// static table and must not be freed.
const char* cfg_keyword_name(int id) {
  for (const auto& k : kKeywords)
    if (k.id == id) return k.name;
  return nullptr;
}
