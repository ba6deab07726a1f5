// Library start-up and process settings.
//
// Every program starts the common library once, on its main thread, before
// any other call into it and before other threads exist:
//  - libutil_init(name): the full start (product syslog library, Windows
//    Sockets, registry and environment settings, allocation hooks, thread
//    priorities, the privilege flag, the random seed, thread attributes);
//  - libutil_init_light(): what a library loaded into another program may do.
// Both fill lib_settings and lib_hooks (common/base/settings.h); the full start ends
// the process with exit code 1 when the syslog library cannot be loaded or
// bound, or Windows Sockets 2.0 cannot be started. It says why on standard
// error and, when the process shows its message boxes as windows (winsim's
// message_boxes_printed is false), in an error box titled with the program's
// name; paths in the text are in the system's backslash form.
//
// A start may run again while other threads use the library (HYAdmin_Init
// runs the light start at every call): the settings, hooks, the priority
// table's shared slots are lib_shared values written in one atomic step, and
// only when they change; the full start reads everything it sets before it
// publishes any of it, and starts from the initial values, so a setting no
// longer asked for (APPLIANCE_TYPE gone) returns to its initial value. The
// thread attribute objects are published as a finished pair (under their
// own lock), never rebuilt in place; ThreadPriority acts on the calling thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "common/base/settings.h"

// Full start; returns 0 (or does not return).
int libutil_init(const char* program_name);
// The same start without the syslog library: the syslog hook stays syslog_preinit.
int libutil_init_nosyslog(const char* program_name);
// The product syslog library the full start loads, as a system path:
// "<root>\bin\syslog" with the host's library extension ("<root>\bin\syslog.so").
// A program that checks for the library before its start checks this file.
std::string syslog_library_file(const char* root);
// Light start: thread attach, priority table, the shared-secret test and the
// allocation hooks. Returns lib_settings.auth_enabled.
int libutil_init_light();
// Sets lib_settings.auth_enabled again from the shared-secret file test.
int libutil_refresh_auth();

// Stores the pointer (not a copy) as lib_settings.program_name.
void set_program_name(const char* name);
void set_print_hook(print_hook_fn hook);

// ---- Thread priorities ----
// The priority table: a policy slot (-1 until prepared) and the steps of the
// classes 1..5 (-2, -1, 0, +1, +2), with the bounds (0, 0 until thrpri_init
// succeeds, then -2, 2).
struct thread_priority_table_t {
  lib_shared<int> policy;
  int steps[5];
};
extern thread_priority_table_t thread_priority_table;
extern lib_shared<int> thread_priority_lowest;
extern lib_shared<int> thread_priority_highest;

// Reads the calling thread's policy into the table and sets the bounds. 0, or
// the error number (logged at syslog level 4).
int thrpri_init();
// Moves the calling thread's priority by the step of class 1..5, kept within
// the bounds; other classes, or a table not yet prepared, change nothing.
void ThreadPriority(int priority_class);
// The calling thread's scheduling priority as the library sees it (-2..2).
// Linux gives ordinary threads no priorities of their own, so the library
// keeps one per thread and maps it onto the thread's nice value as far as the
// process may change it.
int thread_priority_get(int* policy, int* priority);
int thread_priority_set(int policy, int priority);

// ---- Thread attributes ----
// Prepares the detached and joinable attribute objects with the stack size of
// lib_settings (twice it when the system default is not smaller) and
// publishes them, unless the pair in place has that stack size already. 0 or
// an error number.
int thread_attr_init();
// The library's attribute objects for detached and joinable threads; valid
// after thread_attr_init or the full start, owned by the library.
const pthread_attr_t* thread_attr_detached();
const pthread_attr_t* thread_attr_joinable();

// ---- Privilege and settings lookups ----
// 1 when the process has administrator rights (effective uid 0 or
// CAP_SYS_ADMIN in the calling thread's effective set), unless the host-store
// switch "privileges.narrow" says to act as unprivileged; else 0.
int has_admin_privilege();
// 1 when an Fstab subkey named as a drive ("X:") whose Fsname equals
// lib_settings.fs_name holds a value ForcePerfectFit. Opens (creating it when
// missing) the Fstab key.
int force_perfect_fit_lookup();
// 1 when HYFS_NOMULTIPLEPATHS is set or the product key holds a value
// NoMultiplePaths, whatever its type, size or content.
int no_multiple_paths_lookup();

// The Fstab key under HKEY_LOCAL_MACHINE.
extern const char* const XRFS_FSTAB_KEY;

// ---- Server configuration globals ----
// Resets the server configuration globals before a configuration is loaded:
// the common library's own (force_perfect_fit), then whatever the installed
// reset hook owns (the server runtime's variables).
void config_global_defaults();
// Installs the server runtime's reset (null removes it).
void config_global_defaults_set_hook(void (*hook)());

// The reset values of the Globals keywords, for the runtime's reset hook. A
// row has either a number or a text; the table ends with a null keyword.
struct config_global_default_t {
  const char* keyword;
  int64_t value;
  const char* text;  // non-null for the text settings
};
extern const config_global_default_t config_global_default_values[];

#ifdef XRFS_TESTING
// Windows Sockets start as the full start sees it: the result of the start
// (0 or a Windows Sockets error) and the version it reports (major in the low
// byte, minor in the high byte). Defaults: 0 and 2.0.
void libinit_wsa_for_tests(int start_result, uint16_t version);
// Makes the scheduling-parameter reads / writes fail with these error numbers
// (0: succeed).
void thread_priority_fail_for_tests(int get_error, int set_error);
// Forgets the priority table, bounds and attribute objects (the objects stay
// allocated: a thread may still hold them).
void libinit_reset_for_tests();
// Number of WSACleanup calls made by the full start (the version road).
int libinit_wsa_cleanups_for_tests();
#endif
