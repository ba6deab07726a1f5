// The full and light starts of the common library.
#include "common/startup/libinit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>
#include <new>
#include <string>

#include "common/base/alloc.h"
#include "common/base/numtext.h"
#include "common/proto/auth_secret.h"
#include "common/base/log.h"
#include "common/startup/config_text.h"
#include "common/startup/root.h"
#include "winsim/fork_hooks.h"
#include "winsim/hoststore.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"

namespace {

// ---- Windows Sockets ----
// Sockets need no start on Linux; the start reports version 2.0. Tests can
// make it fail or report another version.
int g_wsa_result = 0;
uint16_t g_wsa_version = 0x0002;  // major 2 (low byte), minor 0 (high byte)
int g_wsa_cleanups = 0;

int wsa_startup(uint16_t requested, uint16_t* version) {
  (void)requested;
  *version = g_wsa_version;
  return g_wsa_result;
}
void wsa_cleanup() { ++g_wsa_cleanups; }

// The threads library needs no process attach on Linux.
void pthread_process_attach() {}

[[noreturn]] void exit_start(int code) {
  fflush(stdout);
  exit(code);
}

// A start that cannot go on says so on standard error and, in a program
// whose message boxes are windows (where standard error reaches nobody), in
// an error box without owner titled with the program's name, before the
// caller ends the process.
void report_start_failure(const char* program_name, const std::string& text) {
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
  if (!winsim::message_boxes_printed())
    MessageBoxA(nullptr, text.c_str(), program_name, MB_OK | MB_ICONERROR);
}

// ---- The product syslog library ----

// Opens the library file and checks who may have changed it: the code runs
// inside administrator programs, so it must belong to root or to the user
// running the program and be writable by neither group nor others. Only a
// regular file is opened (a FIFO there never holds the start up). Returns
// the descriptor (the file checked is the file loaded), or -1 with *error
// and *why (the file and what is wrong with it) set.
int open_trusted_library(const std::string& host, int* error, std::string* why) {
  int fd = winsim::open_regular_file(host.c_str(), O_RDONLY);
  if (fd < 0) {
    *why = host + ": " + winsim::open_regular_error_text(errno);
    *error = ERROR_MOD_NOT_FOUND;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = host + ": " + strerror(errno);
    close(fd);
    *error = ERROR_MOD_NOT_FOUND;
    return -1;
  }
  const mode_t writable = st.st_mode & (S_IWGRP | S_IWOTH);
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || writable != 0) {
    *why = host + ": refusing to load a file ";
    if (st.st_uid != 0 && st.st_uid != geteuid())
      *why += "owned by user " + std::to_string(st.st_uid);
    else
      *why += writable == (S_IWGRP | S_IWOTH) ? "writable by its group and others"
              : writable == S_IWGRP           ? "writable by its group"
                                              : "writable by others";
    *why += ": it must be owned by root or the current user and writable by its owner only";
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  return fd;
}

// The library's name under the root, and the extension the host adds.
constexpr const char kSyslogLibrary[] = "\\bin\\syslog";
constexpr const char kLibraryExtension[] = ".so";

// Loads syslog_library_file(root) and returns its handle; ends the process
// when it cannot, with the system's line and, on a second line, why: the
// host file and what is wrong with it.
void* load_syslog_library(const char* root, const char* program_name) {
  // Built whole, never cut: a shortened path would name another file.
  std::string path = std::string(root) + kSyslogLibrary;
  std::string host = winsim::host_path(syslog_library_file(root));
  int error = ERROR_MOD_NOT_FOUND;
  std::string why = syslog_library_file(root) + ": no such path on this host";
  void* handle = nullptr;
  if (!host.empty()) {
    int fd = open_trusted_library(host, &error, &why);
    if (fd >= 0) {
      // Load through the descriptor that was checked, so the file cannot be
      // swapped between the check and the load.
      std::string via_fd = "/proc/self/fd/" + std::to_string(fd);
      handle = dlopen(via_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
      close(fd);
      if (!handle) {
        // The loader names the descriptor's path: the file's name instead.
        std::string text = dlerror();
        if (text.rfind(via_fd + ": ", 0) == 0) text.erase(0, via_fd.size() + 2);
        why = host + ": " + text;
        error = ERROR_BAD_EXE_FORMAT;
      }
    }
  }
  if (!handle) {
    // The path as the system writes it, also when the root is a host path.
    report_start_failure(program_name, "Cannot load " + winsim::backslashed(path) + " (error " +
                                           std::to_string(error) + ")!\n" + why);
    exit_start(1);
  }
  return handle;
}

// The library's own "syslog" entry. dlsym also searches the library's
// dependencies, where the C library's syslog lives; only a symbol defined by
// the loaded file itself counts.
syslog_hook_fn find_syslog_entry(void* handle) {
  dlerror();
  void* sym = dlsym(handle, "syslog");
  if (!sym) return nullptr;
  struct link_map* lib_map = nullptr;
  struct link_map* sym_map = nullptr;
  Dl_info info;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lib_map) != 0) return nullptr;
  if (!dladdr1(sym, &info, reinterpret_cast<void**>(&sym_map), RTLD_DL_LINKMAP)) return nullptr;
  if (sym_map != lib_map) return nullptr;
  return reinterpret_cast<syslog_hook_fn>(sym);
}

// ---- Thread priorities ----
// Ordinary Linux threads (SCHED_OTHER) have no priority steps: the library
// keeps each thread's priority itself and moves the thread's nice value along
// as far as the process may (raising priority needs CAP_SYS_NICE; a refusal
// is not an error, the emulated priority still holds).
thread_local int t_priority = 0;
thread_local bool t_base_known = false;
thread_local int t_base_nice = 0;
int g_fail_get = 0;
int g_fail_set = 0;

void apply_nice(int priority) {
  pid_t tid = gettid();
  if (!t_base_known) {
    errno = 0;
    int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) return;
    t_base_nice = n;
    t_base_known = true;
  }
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), t_base_nice - priority);
}

// ---- Thread attributes ----
// The detached and joinable attribute objects of one stack size. A start that
// changes the stack size publishes a new pair; the old pair is kept, since a
// thread may be creating a thread with it at that moment.
struct thread_attrs_t {
  pthread_attr_t detached;
  pthread_attr_t joinable;
  size_t stack;  // the stack size both carry
};
std::mutex g_attrs_lock;
std::atomic<thread_attrs_t*> g_attrs{nullptr};
// Pairs replaced (under g_attrs_lock): kept, and listed (in a list that is
// never destroyed either) so that they are never taken for lost.
kept_for_life<std::vector<thread_attrs_t*>> g_attrs_replaced_list;
std::vector<thread_attrs_t*>& g_attrs_replaced = g_attrs_replaced_list.value;

// A child forked while another thread made the pair makes the lock anew; a
// pair not yet published is made again.
void fork_child_attrs() { new (&g_attrs_lock) std::mutex; }

winsim::ForkChildHandler g_fork_handler(winsim::FORK_THREAD_ATTRS, fork_child_attrs);

// ---- Configuration reset ----
void (*g_config_reset_hook)() = nullptr;

// What a full start reads, all of it read before any is published. Every
// start begins from the initial values, so a setting that is no longer
// asked for (APPLIANCE_TYPE unset since the last start) goes back to its
// initial value.
struct start_values {
  int force_perfect_fit;
  int auth_enabled;
  int journal_debug;
  int no_multiple_paths;
  int privileged;
  const char* appliance_type;
  int appliance_model1;
  int appliance;
  uint32_t thread_stack_size;
};

void set_appliance(start_values* v, const char* type) {
  const lib_settings_t initial = lib_settings_initial();
  v->appliance_type = type;
  v->appliance_model1 = initial.appliance_model1;
  v->appliance = initial.appliance;
  v->thread_stack_size = initial.thread_stack_size;
  if (!type) return;
  if (strcmp(type, "ostrel") == 0) {
    v->thread_stack_size = 0x20000;
    v->appliance_model1 = 1;
    v->appliance = 1;
  } else if (strcmp(type, "vimara") == 0) {
    v->thread_stack_size = 0x20000;
    v->appliance = 1;
  }
}

// XRFS_JOURNAL_DEBUG as a whole decimal number of the int range; 0 when it
// is unset or empty. Any other text (a number too large for the setting,
// digits followed by letters) is refused in words and counts as 0, never as
// the part of it a conversion would take.
int journal_debug_value(const char* text) {
  if (!text || text[0] == '\0') return 0;
  int64_t value = 0;
  if (parse_whole_int(text, 10, INT32_MIN, INT32_MAX, &value)) return static_cast<int>(value);
  xr_msg_text(MSG_WARNING, ("XRFS_JOURNAL_DEBUG: Invalid value (" + config_text_excerpt(text) +
                            ") - ignored.\n")
                               .c_str());
  return 0;
}

void publish(const start_values& v) {
  lib_settings.force_perfect_fit = v.force_perfect_fit;
  lib_settings.auth_enabled = v.auth_enabled;
  lib_settings.journal_debug = v.journal_debug;
  lib_settings.no_multiple_paths = v.no_multiple_paths;
  lib_settings.privileged = v.privileged;
  lib_settings.appliance_type = v.appliance_type;
  lib_settings.appliance_model1 = v.appliance_model1;
  lib_settings.appliance = v.appliance;
  lib_settings.thread_stack_size = v.thread_stack_size;
}

// Step 11 of both starts. The hooks are replaced in one step each, and only
// when they differ, so a repeated start under running threads writes nothing.
void install_alloc_hooks() {
  if (lib_hooks.alloc_hook.load() != alloc_aligned) lib_hooks.alloc_hook = alloc_aligned;
  if (lib_hooks.free_hook.load() != alloc_free) lib_hooks.free_hook = alloc_free;
}

int full_start(const char* program_name, bool with_syslog) {
  const char* root = get_install_root();                        // 1
  void* handle = with_syslog ? load_syslog_library(root, program_name) : nullptr;  // 2
  pthread_process_attach();                                     // 3
  if (with_syslog) {                                            // 4
    syslog_hook_fn entry = find_syslog_entry(handle);
    if (!entry) {
      report_start_failure(program_name, "Cannot find \"syslog\" entry point in ZOD syslog DLL (" +
                                             std::to_string(ERROR_PROC_NOT_FOUND) + ")!");
      exit_start(1);
    }
    lib_hooks.syslog_hook = entry;
  }
  uint16_t version = 0;                                         // 5
  if (wsa_startup(0x0002, &version) != 0) {
    report_start_failure(program_name, "fsm: Could not initialize a winsock 2.0 DLL!");
    exit_start(1);
  }
  if ((version & 0xff) != 2 || (version >> 8) != 0) {
    report_start_failure(program_name, "fsm: Could not negotiate a winsock 2.0 DLL!");
    wsa_cleanup();
    exit_start(1);
  }
  start_values v{};
  v.force_perfect_fit = force_perfect_fit_lookup();             // 6
  v.auth_enabled = auth_secret_exists();                        // 8
  v.journal_debug = journal_debug_value(getenv("XRFS_JOURNAL_DEBUG"));  // 9
  v.no_multiple_paths = no_multiple_paths_lookup();             // 10
  set_appliance(&v, getenv("APPLIANCE_TYPE"));                  // 12
  v.privileged = has_admin_privilege();                         // 14
  set_program_name(program_name);                               // 7
  publish(v);
  install_alloc_hooks();                                        // 11
  thrpri_init();                                                // 13
  srand(static_cast<unsigned>(time(nullptr)));                  // 15 (never for secrets)
  thread_attr_init();                                           // 16
  return 0;
}

}  // namespace

const char* const XRFS_FSTAB_KEY = "System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\Fstab";

constinit thread_priority_table_t thread_priority_table = {-1, {-2, -1, 0, 1, 2}};
constinit lib_shared<int> thread_priority_lowest = 0;
constinit lib_shared<int> thread_priority_highest = 0;

std::string syslog_library_file(const char* root) {
  return std::string(root) + kSyslogLibrary + kLibraryExtension;
}

int libutil_init(const char* program_name) { return full_start(program_name, true); }

int libutil_init_nosyslog(const char* program_name) { return full_start(program_name, false); }

int libutil_init_light() {
  pthread_process_attach();
  thrpri_init();
  const int auth = auth_secret_exists();
  lib_settings.auth_enabled = auth;
  install_alloc_hooks();
  return auth;
}

int libutil_refresh_auth() {
  const int auth = auth_secret_exists();
  lib_settings.auth_enabled = auth;
  return auth;
}

// The pointer is plain (callers print it); it is written only when it changes.
void set_program_name(const char* name) {
  if (lib_settings.program_name != name) lib_settings.program_name = name;
}

void set_print_hook(print_hook_fn hook) { lib_settings.print_hook = hook; }

// ---- Thread priorities ----

int thread_priority_get(int* policy, int* priority) {
  if (g_fail_get) return g_fail_get;
  *policy = SCHED_OTHER;
  *priority = t_priority;
  return 0;
}

int thread_priority_set(int policy, int priority) {
  if (g_fail_set) return g_fail_set;
  if (policy != SCHED_OTHER || priority < -2 || priority > 2) return W_EINVAL;
  t_priority = priority;
  apply_nice(priority);
  return 0;
}

int thrpri_init() {
  int priority = 0;
  int policy = 0;
  int rc = thread_priority_get(&policy, &priority);
  if (rc != 0) {
    lib_hooks.syslog_hook(SYSLOG_WARNING, "thrpri_init: THREAD_GETSCHEDPARAM Failed/%d\n", rc);
    return rc;
  }
  thread_priority_table.policy = policy;
  thread_priority_lowest = -2;
  thread_priority_highest = 2;
  return 0;
}

void ThreadPriority(int priority_class) {
  if (thread_priority_table.policy < 0 || priority_class < 1 || priority_class > 5) return;
  int priority = 0;
  int policy = 0;
  int rc = thread_priority_get(&policy, &priority);
  if (rc == 0) thread_priority_table.policy = policy;
  if (rc != 0) {
    lib_hooks.syslog_hook(SYSLOG_WARNING, "ThreadPriority: THREAD_GETSCHEDPARAM Failed/%d\n", rc);
    return;
  }
  int wanted = priority + thread_priority_table.steps[priority_class - 1];
  if (wanted < thread_priority_lowest) wanted = thread_priority_lowest;
  if (wanted > thread_priority_highest) wanted = thread_priority_highest;
  rc = thread_priority_set(thread_priority_table.policy, wanted);
  if (rc != 0)
    lib_hooks.syslog_hook(SYSLOG_WARNING, "ThreadPriority: THREAD_SETSCHEDPARAM Failed/%d\n", rc);
}

// ---- Thread attributes ----

int thread_attr_init() {
  std::lock_guard<std::mutex> lock(g_attrs_lock);
  auto* made = new (std::nothrow) thread_attrs_t;
  if (!made) return W_ENOMEM;
  int rc = pthread_attr_init(&made->detached);
  if (rc != 0) {
    delete made;
    return rc;
  }
  rc = pthread_attr_init(&made->joinable);
  if (rc != 0) {
    pthread_attr_destroy(&made->detached);
    delete made;
    return rc;
  }
  size_t def = 0;
  pthread_attr_getstacksize(&made->detached, &def);
  size_t size = lib_settings.thread_stack_size;
  if (def >= size) size *= 2;
  thread_attrs_t* current = g_attrs.load();
  if (current && current->stack == size) {
    // What is in place already: nothing is rewritten under its users.
    pthread_attr_destroy(&made->detached);
    pthread_attr_destroy(&made->joinable);
    delete made;
    return 0;
  }
  made->stack = size;
  pthread_attr_setstacksize(&made->detached, size);
  pthread_attr_setstacksize(&made->joinable, size);
  pthread_attr_setdetachstate(&made->detached, PTHREAD_CREATE_DETACHED);
  // The pair it replaces stays (listed, so it is never taken for lost):
  // another thread may be using it right now.
  if (current) g_attrs_replaced.push_back(current);
  g_attrs.store(made);
  return 0;
}

namespace {
thread_attrs_t* attrs() {
  thread_attrs_t* a = g_attrs.load();
  if (a) return a;
  thread_attr_init();
  return g_attrs.load();
}
}  // namespace

const pthread_attr_t* thread_attr_detached() {
  thread_attrs_t* a = attrs();
  return a ? &a->detached : nullptr;
}

const pthread_attr_t* thread_attr_joinable() {
  thread_attrs_t* a = attrs();
  return a ? &a->joinable : nullptr;
}

// ---- Lookups ----

namespace {
bool effective_cap_sys_admin() {
  __user_cap_header_struct header{};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;  // the calling thread
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}
}  // namespace

int has_admin_privilege() {
  // The host-store switch can only take the right away, never grant it.
  // Any value but "0" narrows.
  std::string narrow = winsim::host_setting_get("privileges.narrow", "0");
  if (!narrow.empty() && narrow != "0") return 0;
  return (geteuid() == 0 || effective_cap_sys_admin()) ? 1 : 0;
}

int force_perfect_fit_lookup() {
  HKEY fstab = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, XRFS_FSTAB_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &fstab, &disposition) != ERROR_SUCCESS)
    return 0;
  int result = 0;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD len = sizeof name;
    LONG rc = RegEnumKeyExA(fstab, index, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;  // too long to be a drive name
    if (rc != ERROR_SUCCESS) break;
    if (!(isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' && name[2] == '\0'))
      continue;
    HKEY sub = nullptr;
    if (RegOpenKeyExA(fstab, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    char fsname[257];
    DWORD type = 0;
    DWORD size = 256;
    bool match = false;
    if (RegQueryValueExA(sub, "Fsname", nullptr, &type, reinterpret_cast<BYTE*>(fsname), &size) ==
        ERROR_SUCCESS) {
      fsname[size < 256 ? size : 256] = '\0';
      match = strcmp(fsname, lib_settings.fs_name) == 0;
    }
    if (match && RegQueryValueExA(sub, "ForcePerfectFit", nullptr, nullptr, nullptr, nullptr) ==
                     ERROR_SUCCESS)
      result = 1;
    RegCloseKey(sub);
    if (result) break;
  }
  RegCloseKey(fstab);
  return result;
}

int no_multiple_paths_lookup() {
  if (getenv("HYFS_NOMULTIPLEPATHS")) return 1;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  // Its presence counts, not its content: a value of any type and size (a
  // text "true", a QWORD, eight bytes of binary) turns multiple paths off,
  // so the value's data is not asked for at all.
  DWORD type = REG_NONE;
  LONG rc = RegQueryValueExA(key, "NoMultiplePaths", nullptr, &type, nullptr, nullptr);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 1 : 0;
}

// ---- Configuration reset ----

const config_global_default_t config_global_default_values[] = {
    {"ABMFreeLimit", 0, nullptr},
    {"AllocationStrategy", 1, nullptr},
    {"Blocklets", 0, nullptr},
    {"BrlResyncTimeout", 20, nullptr},
    {"BufferCacheSize", 33554432, nullptr},
    {"XrRootDir", 0, "/"},
    {"DataMigration", 0, nullptr},
    {"DataMigrationThreadPoolSize", 128, nullptr},
    {"Debug", 0, nullptr},
    {"DirWarp", 1, nullptr},
    {"ForcePerfectFit", 0, nullptr},
    {"FsBlockSize", 4096, nullptr},
    {"FSMMemlock", 0, nullptr},
    {"FSMRealtime", 0, nullptr},
    {"InodeCacheSize", 32768, nullptr},
    {"InodeDeleteMax", 0, nullptr},
    {"InodeExpandMin", 8, nullptr},
    {"InodeExpandInc", 32, nullptr},
    {"InodeExpandMax", 2048, nullptr},
    {"InodeStripeWidth", 0, nullptr},
    {"JournalSize", 4194304, nullptr},
    {"MaxConnections", 10, nullptr},
    {"MaxLogSize", 1048576, nullptr},
    {"MaxLogs", 4, nullptr},
    {"OpHangLimitSecs", 180, nullptr},
    {"PerfectFitSize", 8, nullptr},
    {"ReservedSpace", 1, nullptr},
    {"RestoreJournal", 0, nullptr},
    {"RestoreJournalDir", 0, ""},
    {"RestoreJournalMaxHours", 0, nullptr},
    {"RestoreJournalMaxMB", 0, nullptr},
    {"StripeAlignSize", -1, nullptr},
    {"ThreadPoolSize", 16, nullptr},
    {"TrimOnClose", 0, nullptr},
    {"UnixDirectoryCreationModeOnWindows", 0755, nullptr},
    {"UnixFileCreationModeOnWindows", 0644, nullptr},
    {"UnixIdFabricationOnWindows", 0, nullptr},
    {"UnixNobodyUidOnWindows", 60001, nullptr},
    {"UnixNobodyGidOnWindows", 60001, nullptr},
    // The setting without a keyword (scanner token 365) resets to 2; it has
    // no name to list here.
    {nullptr, 0, nullptr},
};

void config_global_defaults() {
  lib_settings.force_perfect_fit = 0;
  if (g_config_reset_hook) g_config_reset_hook();
}

void config_global_defaults_set_hook(void (*hook)()) { g_config_reset_hook = hook; }

#ifdef XRFS_TESTING
void libinit_wsa_for_tests(int start_result, uint16_t version) {
  g_wsa_result = start_result;
  g_wsa_version = version;
}

void thread_priority_fail_for_tests(int get_error, int set_error) {
  g_fail_get = get_error;
  g_fail_set = set_error;
}

void libinit_reset_for_tests() {
  thread_priority_table.policy = -1;
  thread_priority_lowest = 0;
  thread_priority_highest = 0;
  t_priority = 0;
  g_fail_get = 0;
  g_fail_set = 0;
  g_wsa_result = 0;
  g_wsa_version = 0x0002;
  g_wsa_cleanups = 0;
  {
    std::lock_guard<std::mutex> lock(g_attrs_lock);
    if (thread_attrs_t* kept = g_attrs.load()) g_attrs_replaced.push_back(kept);
    g_attrs.store(nullptr);  // kept, as a start keeps a replaced pair
  }
  g_config_reset_hook = nullptr;
}

int libinit_wsa_cleanups_for_tests() { return g_wsa_cleanups; }
#endif
