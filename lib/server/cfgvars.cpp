// The run-time configuration variables, their reset and the prime table;
// see cfgtables.h.
#include <cstring>

#include "common/base/alloc.h"
#include "common/startup/libinit.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server/cfgtables_private.h"
#include "server/physio.h"

// Holds the run-time variables in force with their process-start values, the prime table, and the
// bridge between those variables and a load's own cfg_values. cfg_values_read copies every
// variable into a cfg_values, cfg_values_reset overwrites that copy with the shared reset-table
// rows (matched by keyword) and fixed values, and cfg_values_publish writes it back, storing only
// what changed. cfg_runtime_defaults chains read, reset and publish under disktable_lock held for
// writing, and cfg_install_reset_hook makes it the hook of config_global_defaults. The variables
// marked not reset have no binding in the reset, so they keep what the read took.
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

// The table must stay ascending apart from its terminating 0, which ends any scan over it.
const int32_t cfg_prime_table[] = {
    2,    3,    5,    7,    11,   13,   17,   19,   23,    29,    31,    37,    41,    43,
    47,   53,   59,   61,   67,   71,   73,   79,   83,    89,    97,    101,   103,   107,
    109,  113,  127,  131,  137,  139,  149,  151,  157,   163,   167,   173,   179,   181,
    191,  193,  197,  199,  211,  223,  227,  241,  251,   293,   397,   499,   509,   599,
    691,  743,  797,  887,  997,  1021, 1097, 1499, 1999,  2039,  2503,  3989,  4093,  4999,
    7499, 8191, 9973, 16381, 32749, 65521, 131071, 0};
// The count is 77 primes plus the terminating 0, so adding or removing a value stops the build
// until this number is changed too.
static_assert(sizeof cfg_prime_table / sizeof cfg_prime_table[0] == 78);

// Any other mode gives false, including CFG_MODE_SERVER (1) and CFG_MODE_WIZARD (5).
bool cfg_mode_builds_temp(int mode) {
  return mode == 2 || mode == 3 || mode == 10 || mode == 11;
}

namespace {

// The fields the shared reset table names, by keyword.
struct int_binding {
  const char* keyword;
  // Receives the row's 64-bit value and narrows it to the field's type; no range check is made
  // here.
  void (*set)(cfg_values* v, int64_t value);
};

// One instance exists per bound field, reached through a pointer to member, so the table rows need
// no per-field code; static_cast narrows a wide value to T without any check.
template <typename T, T cfg_values::*M>
void set_field(cfg_values* v, int64_t value) {
  v->*M = static_cast<T>(value);
}

// Keywords are matched with strcmp, so the case must match exactly. A field whose keyword has no
// row in the reset table keeps the value cfg_values_read gave it. DataMigration fills
// storage_manager, and ForcePerfectFit fills force_perfect_fit, which is published to
// lib_settings.
const int_binding kIntBindings[] = {
    {"ABMFreeLimit", set_field<int, &cfg_values::ABMFreeLimit>},
    {"AllocationStrategy", set_field<int32_t, &cfg_values::AllocationStrategy>},
    {"Blocklets", set_field<int, &cfg_values::Blocklets>},
    {"BrlResyncTimeout", set_field<int32_t, &cfg_values::BrlResyncTimeout>},
    {"BufferCacheSize", set_field<int32_t, &cfg_values::BufferCacheSize>},
    {"DataMigration", set_field<int, &cfg_values::storage_manager>},
    {"DataMigrationThreadPoolSize", set_field<int32_t, &cfg_values::DataMigrationThreadPoolSize>},
    {"Debug", set_field<int32_t, &cfg_values::Debug>},
    {"DirWarp", set_field<int, &cfg_values::DirWarp>},
    {"ForcePerfectFit", set_field<int, &cfg_values::force_perfect_fit>},
    {"FsBlockSize", set_field<int32_t, &cfg_values::FsBlockSize>},
    {"FSMMemlock", set_field<int, &cfg_values::FSMMemlock>},
    {"FSMRealtime", set_field<int, &cfg_values::FSMRealtime>},
    {"InodeCacheSize", set_field<int32_t, &cfg_values::InodeCacheSize>},
    {"InodeDeleteMax", set_field<uint64_t, &cfg_values::InodeDeleteMax>},
    {"InodeExpandMin", set_field<uint64_t, &cfg_values::InodeExpandMin>},
    {"InodeExpandInc", set_field<uint64_t, &cfg_values::InodeExpandInc>},
    {"InodeExpandMax", set_field<uint64_t, &cfg_values::InodeExpandMax>},
    {"InodeStripeWidth", set_field<uint32_t, &cfg_values::InodeStripeWidth>},
    {"JournalSize", set_field<int32_t, &cfg_values::JournalSize>},
    {"MaxConnections", set_field<int32_t, &cfg_values::MaxConnections>},
    {"MaxLogSize", set_field<int32_t, &cfg_values::MaxLogSize>},
    {"MaxLogs", set_field<int32_t, &cfg_values::MaxLogs>},
    {"OpHangLimitSecs", set_field<int32_t, &cfg_values::OpHangLimitSecs>},
    {"PerfectFitSize", set_field<int32_t, &cfg_values::PerfectFitSize>},
    {"ReservedSpace", set_field<int, &cfg_values::ReservedSpace>},
    {"RestoreJournal", set_field<int, &cfg_values::RestoreJournal>},
    {"RestoreJournalMaxHours", set_field<int32_t, &cfg_values::RestoreJournalMaxHours>},
    {"RestoreJournalMaxMB", set_field<int32_t, &cfg_values::RestoreJournalMaxMB>},
    {"StripeAlignSize", set_field<int32_t, &cfg_values::StripeAlignSize>},
    {"ThreadPoolSize", set_field<int32_t, &cfg_values::ThreadPoolSize>},
    {"TrimOnClose", set_field<uint64_t, &cfg_values::TrimOnClose>},
    {"UnixDirectoryCreationModeOnWindows",
     set_field<int32_t, &cfg_values::UnixDirectoryCreationModeOnWindows>},
    {"UnixFileCreationModeOnWindows",
     set_field<int32_t, &cfg_values::UnixFileCreationModeOnWindows>},
    {"UnixIdFabricationOnWindows", set_field<int, &cfg_values::UnixIdFabricationOnWindows>},
    {"UnixNobodyUidOnWindows", set_field<int32_t, &cfg_values::UnixNobodyUidOnWindows>},
    {"UnixNobodyGidOnWindows", set_field<int32_t, &cfg_values::UnixNobodyGidOnWindows>},
};

struct text_binding {
  const char* keyword;
  char (cfg_values::*buffer)[CFG_TEXT_SIZE];
};
// Only these two texts take reset-table rows. EventFileDir has no binding and keeps its value in
// force, while cfg_path is cleared directly at the end of the reset.
const text_binding kTextBindings[] = {
    {"XrRootDir", &cfg_values::XrRootDir},
    {"RestoreJournalDir", &cfg_values::RestoreJournalDir},
};

// Copies at most 1023 bytes and always ends the text with a NUL. For example, a 1500-character
// text keeps its first 1023 characters.
void set_text(char* buffer, const char* text) {
  size_t n = strnlen(text, CFG_TEXT_SIZE - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// A variable in force: read whole, and written only when it changes.
template <typename T>
T read_var(const T* var) {
  // The acquire load pairs with the release store in publish_var, so a reader gets either the old
  // value or the new one, never part of each.
  return __atomic_load_n(var, __ATOMIC_ACQUIRE);
}
template <typename T>
void publish_var(T* var, T value) {
  // Comparing first skips the store when the value is unchanged, so a reload of the configuration
  // in force writes no variable at all.
  if (__atomic_load_n(var, __ATOMIC_RELAXED) != value) __atomic_store_n(var, value, __ATOMIC_RELEASE);
}
// A library setting is atomic of its own.
template <typename T>
T read_var(const lib_shared<T>* var) {
  return var->load();
}
template <typename T>
void publish_var(lib_shared<T>* var, T value) {
  if (var->load() != value) var->store(value);
}
void publish_text(char* var, const char* text) {
  // The comparison covers the whole buffer, so only a text that differs is copied. That copy is a
  // plain memcpy, not an atomic store.
  if (strncmp(var, text, CFG_TEXT_SIZE) != 0) set_text(var, text);
}

}  // namespace

// Each scalar is one atomic load through read_var; the texts are copied with set_text.
void cfg_values_read(cfg_values* v) {
#define CFG_READ_VALUE(type, name) v->name = read_var(&name);
  CFG_RUNTIME_SCALARS(CFG_READ_VALUE)
#undef CFG_READ_VALUE
  set_text(v->RestoreJournalDir, RestoreJournalDir);
  set_text(v->XrRootDir, XrRootDir);
  set_text(v->EventFileDir, EventFileDir);
  set_text(v->cfg_path, cfg_path);
  v->force_perfect_fit = read_var(&lib_settings.force_perfect_fit);
}

// Publishes the scalars first, then the four texts, then ForcePerfectFit. Each variable is stored
// on its own.
void cfg_values_publish(const cfg_values& v) {
#define CFG_PUBLISH_VALUE(type, name) publish_var(&name, v.name);
  CFG_RUNTIME_SCALARS(CFG_PUBLISH_VALUE)
#undef CFG_PUBLISH_VALUE
  publish_text(RestoreJournalDir, v.RestoreJournalDir);
  publish_text(XrRootDir, v.XrRootDir);
  publish_text(EventFileDir, v.EventFileDir);
  publish_text(cfg_path, v.cfg_path);
  publish_var(&lib_settings.force_perfect_fit, v.force_perfect_fit);
}

// Scans the rows until the first null keyword. A row with text is matched against the text
// bindings, and any other row against the integer bindings. A row with no binding is ignored, and
// when a keyword appears twice the later row wins.
void cfg_values_reset(cfg_values* v) {
  // The keyword rows come from the shared reset table.
  for (const config_global_default_t* row = config_global_default_values; row->keyword; ++row) {
    if (row->text) {
      for (const text_binding& b : kTextBindings)
        if (strcmp(b.keyword, row->keyword) == 0) set_text(v->*b.buffer, row->text);
    } else {
      for (const int_binding& b : kIntBindings)
        if (strcmp(b.keyword, row->keyword) == 0) b.set(v, row->value);
    }
  }
  // Values no reset-table row carries.
  v->FsBlockShift = 12;
  v->InodesPerFsBlock = 8;
  v->InodeFsBlockShift = 3;
  v->cfg_token365 = 2;
  v->alloc_session_blocks = 0;
  v->stripe_align_explicit = 0;
  v->AttrTokenSize = 4096;
  v->BufferPoolSize = 4;
  v->DirCacheSize = 512;
  v->DirFDCacheSize = 128;
  v->IoHangLimitSecs = 0;
  v->JournalIcBufSize = 8;
  v->JournalIcBufNum = 2;
  v->MbufSize = 4096;
  v->Mbufs = 32;
  v->ReaddirForcedVersion = 0;
  v->InodeExpandMinUnit = v->InodeExpandIncUnit = v->InodeExpandMaxUnit = 1;
  v->InodeStripeWidthUnit = v->PerfectFitSizeUnit = 1;
  v->inode_expand_explicit = 0;
  v->hash_prime = 0;
  v->meta_sg_index = -1;
  v->journal_sg_index = -1;
  v->max_stripe_breadth = 0;
  v->meta_with_data = 0;
  // A load that names no file leaves cfg_path empty.
  v->cfg_path[0] = '\0';
}

void cfg_runtime_defaults() {
  // Published as a load publishes its values: under disktable_lock held for
  // writing, each variable written whole and only when it changes.
  cfg_values v;
  cfg_values_read(&v);
  cfg_values_reset(&v);
  // The lock check lets a caller that already holds disktable_lock for writing run the reset
  // without deadlocking on itself. The lock is released only when it was taken here.
  const bool held = RDWRLK_MYWLOCK(&disktable_lock);
  if (!held) rdwrlk_wlock(&disktable_lock);
  cfg_values_publish(v);
  // The reset zeroes force_stripe_alignment along with the geometry flag and the error count,
  // though a load never changes it.
  set_stripe_alignment_forced(0);
  publish_var(&cfg_geometry_at_risk, 0);
  publish_var(&cfg_error_count, 0);
  // The descriptor table belongs to the physical I/O layer, which rebuilds it.
  pio_table_reset();
  if (!held) rdwrlk_wunlock(&disktable_lock);
}

// Setting the same hook again changes nothing, so every load entry may call this.
void cfg_install_reset_hook() { config_global_defaults_set_hook(cfg_runtime_defaults); }

#ifdef XRFS_TESTING
// The tables are released first so the reset starts from empty counts. The variables marked not
// reset then get plain stores of their initial values. data_total_blocks and cfg_totals_counted
// are zeroed together so that the next cfg_partition_totals starts counting from nothing.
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
