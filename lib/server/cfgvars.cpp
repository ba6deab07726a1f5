// The run-time configuration variables, their reset and the prime table;
// see cfgtables.h.
#include <cstring>

#include "common/base/alloc.h"
#include "common/startup/libinit.h"
#include "common/base/log.h"
#include "server/cfgtables.h"
#include "server/cfgtables_private.h"
#include "server/physio.h"

int ABMFreeLimit = 0;
int32_t AllocationStrategy = 1;
int32_t HaFsType = 0;
int32_t BrlResyncTimeout = 20;
int32_t BufferCacheSize = 33554432;
int storage_manager = 0;
int32_t DataMigrationThreadPoolSize = 128;
int32_t Debug = 0;
int DirWarp = 1;
uint32_t cfg_flags = 0;
int32_t ExtentCountThreshold = 32816;
int32_t FsBlockSize = 4096;
int32_t FsBlockShift = 12;
int32_t InodesPerFsBlock = 8;
int32_t InodeFsBlockShift = 3;
int32_t FsCapacityThreshold = 0;
int32_t InodeCacheSize = 32768;
uint64_t InodeExpandMin = 8, InodeExpandInc = 32, InodeExpandMax = 2048;
uint64_t InodeDeleteMax = 0;
uint32_t InodeStripeWidth = 0;
int32_t JournalSize = 4194304;
uint64_t alloc_session_blocks = 0;
uint64_t cfg_token365 = 2;
int32_t MaxConnections = 10;
int32_t MaxLogSize = 1048576;
int32_t MaxLogs = 4;
int ReservedSpace = 1;
int RemoteNotification = 0;
int FSMRealtime = 0, FSMMemlock = 0;
int Blocklets = 0;
int32_t OpHangLimitSecs = 180;
int32_t PerfectFitSize = 8;
int RestoreJournal = 0;
char RestoreJournalDir[CFG_TEXT_SIZE] = "";
char XrRootDir[CFG_TEXT_SIZE] = "/";
int32_t RestoreJournalMaxHours = 0, RestoreJournalMaxMB = 0;
int32_t StripeAlignSize = -1;
int stripe_align_explicit = 0;
uint64_t TrimOnClose = 0;
int32_t ThreadPoolSize = 16;
int32_t UnixDirectoryCreationModeOnWindows = 0755, UnixFileCreationModeOnWindows = 0644;
int UnixIdFabricationOnWindows = 0;
int32_t UnixNobodyUidOnWindows = 60001, UnixNobodyGidOnWindows = 60001;
int EventFiles = 1;
char EventFileDir[CFG_TEXT_SIZE] = "";

int32_t AttrTokenSize = 4096, BufferPoolSize = 4, DirCacheSize = 512, DirFDCacheSize = 128;
int32_t IoHangLimitSecs = 0, JournalIcBufSize = 8, JournalIcBufNum = 2, MbufSize = 4096;
int32_t Mbufs = 32, ReaddirForcedVersion = 0;
int InodeExpandMinUnit = 1, InodeExpandIncUnit = 1, InodeExpandMaxUnit = 1;
int InodeStripeWidthUnit = 1, PerfectFitSizeUnit = 1;

int inode_expand_explicit = 0;
int32_t hash_prime = 0;
int meta_sg_index = -1, journal_sg_index = -1;
uint32_t max_stripe_breadth = 0;
int meta_with_data = 0;
int force_stripe_alignment = 0;
int cfg_geometry_at_risk = 0;
int cfg_error_count = 0;
uint64_t data_total_blocks = 0;
char cfg_path[CFG_TEXT_SIZE] = "";

pthread_mutex_t Proxylock = PTHREAD_MUTEX_INITIALIZER;
list_t proxy_list = {nullptr, nullptr};
int proxy_count = 0, proxy_count2 = 0;
rdwrlk disktable_lock = RDWRLK_INITIALIZER;

int NumDiskTypes = 0, NumDisks = 0, NumParts = 0;
unit_type_t* UnitTypeTable = nullptr;
disk_entry_t* DiskTable = nullptr;
part_entry_t* PartTable = nullptr;
part_entry_t* TempPartTable = nullptr;
int* PioTable = nullptr;
int max_natkeys = 0;
natkey_t* lnatkey_list = nullptr;
int lnatkey_count = 0;

const int32_t cfg_prime_table[] = {
    2,    3,    5,    7,    11,   13,   17,   19,   23,    29,    31,    37,    41,    43,
    47,   53,   59,   61,   67,   71,   73,   79,   83,    89,    97,    101,   103,   107,
    109,  113,  127,  131,  137,  139,  149,  151,  157,   163,   167,   173,   179,   181,
    191,  193,  197,  199,  211,  223,  227,  241,  251,   293,   397,   499,   509,   599,
    691,  743,  797,  887,  997,  1021, 1097, 1499, 1999,  2039,  2503,  3989,  4093,  4999,
    7499, 8191, 9973, 16381, 32749, 65521, 131071, 0};
static_assert(sizeof cfg_prime_table / sizeof cfg_prime_table[0] == 78);

bool cfg_mode_builds_temp(int mode) {
  return mode == 2 || mode == 3 || mode == 10 || mode == 11;
}

namespace {

// The variables the shared reset table names, by keyword.
struct int_binding {
  const char* keyword;
  void (*set)(int64_t value);
};

template <typename T, T* V>
void set_var(int64_t value) {
  *V = static_cast<T>(value);
}

const int_binding kIntBindings[] = {
    {"ABMFreeLimit", set_var<int, &ABMFreeLimit>},
    {"AllocationStrategy", set_var<int32_t, &AllocationStrategy>},
    {"Blocklets", set_var<int, &Blocklets>},
    {"BrlResyncTimeout", set_var<int32_t, &BrlResyncTimeout>},
    {"BufferCacheSize", set_var<int32_t, &BufferCacheSize>},
    {"DataMigration", set_var<int, &storage_manager>},
    {"DataMigrationThreadPoolSize", set_var<int32_t, &DataMigrationThreadPoolSize>},
    {"Debug", set_var<int32_t, &Debug>},
    {"DirWarp", set_var<int, &DirWarp>},
    {"FsBlockSize", set_var<int32_t, &FsBlockSize>},
    {"FSMMemlock", set_var<int, &FSMMemlock>},
    {"FSMRealtime", set_var<int, &FSMRealtime>},
    {"InodeCacheSize", set_var<int32_t, &InodeCacheSize>},
    {"InodeDeleteMax", set_var<uint64_t, &InodeDeleteMax>},
    {"InodeExpandMin", set_var<uint64_t, &InodeExpandMin>},
    {"InodeExpandInc", set_var<uint64_t, &InodeExpandInc>},
    {"InodeExpandMax", set_var<uint64_t, &InodeExpandMax>},
    {"InodeStripeWidth", set_var<uint32_t, &InodeStripeWidth>},
    {"JournalSize", set_var<int32_t, &JournalSize>},
    {"MaxConnections", set_var<int32_t, &MaxConnections>},
    {"MaxLogSize", set_var<int32_t, &MaxLogSize>},
    {"MaxLogs", set_var<int32_t, &MaxLogs>},
    {"OpHangLimitSecs", set_var<int32_t, &OpHangLimitSecs>},
    {"PerfectFitSize", set_var<int32_t, &PerfectFitSize>},
    {"ReservedSpace", set_var<int, &ReservedSpace>},
    {"RestoreJournal", set_var<int, &RestoreJournal>},
    {"RestoreJournalMaxHours", set_var<int32_t, &RestoreJournalMaxHours>},
    {"RestoreJournalMaxMB", set_var<int32_t, &RestoreJournalMaxMB>},
    {"StripeAlignSize", set_var<int32_t, &StripeAlignSize>},
    {"ThreadPoolSize", set_var<int32_t, &ThreadPoolSize>},
    {"TrimOnClose", set_var<uint64_t, &TrimOnClose>},
    {"UnixDirectoryCreationModeOnWindows", set_var<int32_t, &UnixDirectoryCreationModeOnWindows>},
    {"UnixFileCreationModeOnWindows", set_var<int32_t, &UnixFileCreationModeOnWindows>},
    {"UnixIdFabricationOnWindows", set_var<int, &UnixIdFabricationOnWindows>},
    {"UnixNobodyUidOnWindows", set_var<int32_t, &UnixNobodyUidOnWindows>},
    {"UnixNobodyGidOnWindows", set_var<int32_t, &UnixNobodyGidOnWindows>},
};

struct text_binding {
  const char* keyword;
  char* buffer;
};
const text_binding kTextBindings[] = {
    {"XrRootDir", XrRootDir},
    {"RestoreJournalDir", RestoreJournalDir},
};

void set_text(char* buffer, const char* text) {
  size_t n = strnlen(text, CFG_TEXT_SIZE - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

}  // namespace

void cfg_runtime_defaults() {
  // The keyword rows come from the shared reset table; ForcePerfectFit is the
  // common library's own (lib_settings.force_perfect_fit).
  for (const config_global_default_t* row = config_global_default_values; row->keyword; ++row) {
    bool bound = false;
    if (row->text) {
      for (const text_binding& b : kTextBindings)
        if (strcmp(b.keyword, row->keyword) == 0) {
          set_text(b.buffer, row->text);
          bound = true;
        }
    } else {
      for (const int_binding& b : kIntBindings)
        if (strcmp(b.keyword, row->keyword) == 0) {
          b.set(row->value);
          bound = true;
        }
    }
    (void)bound;  // rows owned by the common library (ForcePerfectFit) stay unbound here
  }
  // Values no reset-table row carries.
  FsBlockShift = 12;
  InodesPerFsBlock = 8;
  InodeFsBlockShift = 3;
  cfg_token365 = 2;
  alloc_session_blocks = 0;
  stripe_align_explicit = 0;
  AttrTokenSize = 4096;
  BufferPoolSize = 4;
  DirCacheSize = 512;
  DirFDCacheSize = 128;
  IoHangLimitSecs = 0;
  JournalIcBufSize = 8;
  JournalIcBufNum = 2;
  MbufSize = 4096;
  Mbufs = 32;
  ReaddirForcedVersion = 0;
  InodeExpandMinUnit = InodeExpandIncUnit = InodeExpandMaxUnit = 1;
  InodeStripeWidthUnit = PerfectFitSizeUnit = 1;
  inode_expand_explicit = 0;
  hash_prime = 0;
  meta_sg_index = -1;
  journal_sg_index = -1;
  max_stripe_breadth = 0;
  meta_with_data = 0;
  force_stripe_alignment = 0;
  cfg_geometry_at_risk = 0;
  cfg_error_count = 0;
  cfg_path[0] = '\0';
  // The descriptor table belongs to the physical I/O layer, which rebuilds it.
  pio_table_reset();
}

void cfg_install_reset_hook() { config_global_defaults_set_hook(cfg_runtime_defaults); }

#ifdef XRFS_TESTING
void cfgtables_reset_for_tests() {
  cfg_release_tables();
  cfg_runtime_defaults();
  HaFsType = 0;
  cfg_flags = 0;
  ExtentCountThreshold = 32816;
  FsCapacityThreshold = 0;
  RemoteNotification = 0;
  EventFiles = 1;
  EventFileDir[0] = '\0';
  data_total_blocks = 0;
  cfg_totals_counted = 0;
  storage_manager = 0;
}
#endif
