// Process-wide settings and replaceable callbacks of the common library.
//
// lib_settings holds what the start routines read from the registry and the
// environment; lib_hooks holds the callbacks through which the library
// allocates, logs, traces, panics and reports events, so that a program can
// redirect any of them. Both records are read without a lock by any thread.
// A start may run again while other threads work (the administration
// library's HYAdmin_Init runs the light start at every call), so every field
// a start or a setter writes is a lib_shared value, read and replaced in one
// atomic step; program_name and fs_name, which callers hand to printf and
// copy, are plain and written only when their text changes. Texts referenced
// by the records are not owned by them (program_name, appliance_type point at
// the caller's text).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Size of lib_settings.fs_name including its terminator.
constexpr size_t LIB_FS_NAME_SIZE = 256;

// One field of the process-wide records: reads, writes and copies are single
// atomic steps, so a thread reading the field while a start replaces it sees
// the old or the new value, never a torn one. It reads as T (a hook is called
// through it as through the plain pointer) and is assigned from T.
template <typename T>
class lib_shared {
 public:
  constexpr lib_shared(T value = T()) noexcept : value_(value) {}
  lib_shared(const lib_shared& other) noexcept : value_(other.load()) {}
  lib_shared& operator=(const lib_shared& other) noexcept {
    store(other.load());
    return *this;
  }
  lib_shared& operator=(T value) noexcept {
    store(value);
    return *this;
  }
  operator T() const noexcept { return load(); }
  T load() const noexcept { return value_.load(std::memory_order_acquire); }
  void store(T value) noexcept { value_.store(value, std::memory_order_release); }
  // Stores value only while the field still holds expected; true when it did.
  bool replace(T expected, T value) noexcept {
    return value_.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
  }

 private:
  std::atomic<T> value_;
};

// Hook signatures.
// Allocation: a block of at least size bytes aligned to alignment (a power of
// two, at least 8), or null; the failure is counted and reported by the hook.
using alloc_hook_fn = void* (*)(size_t alignment, size_t size, const char* source, int line);
// Releases a block of the allocation hook; null is a no-op.
using free_hook_fn = void (*)(void* block, const char* source, int line);
// One log line at a syslog level 0..7 (SYSLOG_LEVEL, common/base/log.h).
using syslog_hook_fn = void (*)(int level, const char* format, ...);
// Handles a broken invariant; the default never returns.
using panic_hook_fn = int (*)(const char* prefix, const char* expression, int fatal,
                              const char* source, int line);
// One finished text at a message level (MSG_LEVEL, common/base/log.h).
using msg_hook_fn = void (*)(int level, const char* text);
// One trace line: trace letter index 0..5 of "DIWEFC", format, arguments.
using trace_hook_fn = void (*)(int letter_index, const char* format, ...);
// One named event with its finished line and time; returns the sink's result.
using event_hook_fn = int (*)(const char* event_name, const char* text, uint32_t seconds,
                              uint32_t microseconds);
// Printer of the metadata structure dumps (printf-like).
using print_hook_fn = int (*)(const char* format, ...);

struct lib_settings_t {
  const char* program_name;                   // "libutil"; referenced, not copied
  char fs_name[LIB_FS_NAME_SIZE];             // "default"; always terminated (use set_fs_name)
  lib_shared<int> force_perfect_fit;          // 0
  lib_shared<int> auth_enabled;               // 0
  lib_shared<int> journal_debug;              // 0
  lib_shared<int> no_multiple_paths;          // 0
  lib_shared<int> privileged;                 // 0
  lib_shared<const char*> appliance_type;     // null
  lib_shared<int> appliance_model1;           // 0
  lib_shared<int> appliance;                  // 0
  lib_shared<uint32_t> thread_stack_size;     // 262144 (0x40000)
  lib_shared<print_hook_fn> print_hook;       // null
};

struct lib_hooks_t {
  lib_shared<alloc_hook_fn> alloc_hook;       // null until a start installs alloc_aligned
  lib_shared<free_hook_fn> free_hook;         // null until a start installs alloc_free
  lib_shared<syslog_hook_fn> syslog_hook;     // syslog_preinit
  lib_shared<panic_hook_fn> panic_hook;       // panic_default
  lib_shared<int> panic_exit_code;            // 1
  lib_shared<msg_hook_fn> msg_hook;           // null
  lib_shared<trace_hook_fn> trace_hook;       // log_noop
  lib_shared<trace_hook_fn> trace_hook_aux;   // log_noop
  lib_shared<event_hook_fn> event_hook;       // null
  // Non-zero when event_hook is the port mapper's event sender (FsmPmEvent):
  // event lines then name the file system. Set together with event_hook
  // (set_event_hook) so the logging code need not link the protocol client.
  lib_shared<int> event_hook_is_pm_sender;    // 0
};

// The records as the process starts with them.
lib_settings_t lib_settings_initial();
lib_hooks_t lib_hooks_initial();

extern lib_settings_t lib_settings;

// The build record in read-only data: four NUL-ended texts, each after the
// marker "#!@$ ": "Server Revision R Build N Branch B", "Built for P",
// "Created on D" (as the Unix date command prints it), "Built in F".
extern const char lib_build_record[];
extern lib_hooks_t lib_hooks;

// Initial value of both trace hooks: does nothing. (Weak here, so the trace-log
// module may provide the same do-nothing routine.)
void log_noop(int letter_index, const char* format, ...);

// Copies at most LIB_FS_NAME_SIZE - 1 characters of name into
// lib_settings.fs_name and terminates it; null stores the empty text.
void set_fs_name(const char* name);

// Installs the event sink; is_pm_sender says whether it is the port mapper's
// event sender (FsmPmEvent), which makes event lines carry fs_name.
void set_event_hook(event_hook_fn hook, int is_pm_sender);

#ifdef XRFS_TESTING
// Puts both records back to their initial values.
void lib_settings_reset_for_test();
#endif
