// Temporary files that a writer makes beside the file it replaces.
//
// Several processes may replace the same file at once, so a temporary's name
// must never change hands: each temporary gets a name no writer made before
// (a fixed prefix and random characters, temp_create_random), created
// exclusively, and only its own writer renames or removes that name. The
// writer reads its text back through the descriptor it holds, not by name,
// and after the rename the name is gone for good: nobody can make it again
// and be confused with it.
//
// A writer holds an exclusive lock on its temporary from before the
// temporary has a name (temp_create) until the writer has renamed or removed
// it and closed it. A temporary that no one holds was left by a writer that
// ended first (killed, or the machine stopped), and the next writer of the
// same file removes it (temp_sweep) before it makes its own.
// Paths are host paths (winsim/paths.h). Nothing here keeps state.
#pragma once

#include <functional>
#include <string>

// Characters of the random part of a temporary's name.
constexpr int TEMP_RANDOM_CHARS = 6;
// Names tried before a writer gives up.
constexpr int TEMP_NAME_ATTEMPTS = 10;

// Whether name is prefix followed by TEMP_RANDOM_CHARS random letters and
// digits (a name temp_create_random makes).
bool temp_is_random_name(const char* name, const std::string& prefix);

// Creates a temporary file in host_folder, open for reading and writing with
// the permission bits mode (less the umask), locked for its writer, under the
// first name that name_at(0), name_at(1), ... gives that is free (an empty
// name ends the candidates). Returns the descriptor with *name set (the
// lock ends when it is closed), or -1 with errno set (EEXIST when every
// candidate was taken).
int temp_create(const std::string& host_folder, const std::function<std::string(int)>& name_at,
                unsigned mode, std::string* name);
// temp_create under prefix followed by TEMP_RANDOM_CHARS random letters and
// digits, a fresh name each attempt, TEMP_NAME_ATTEMPTS of them at most (none
// when the system gives no random bytes): a name no writer made before.
int temp_create_random(const std::string& host_folder, const std::string& prefix, unsigned mode,
                       std::string* name);

// Removes every file of host_folder whose name is_temp accepts and that no
// writer holds. A file is removed only while the sweep holds it and its name
// still names it. Failures are ignored: a temporary that stays is removed by
// a later writer.
void temp_sweep(const std::string& host_folder, const std::function<bool(const char* name)>& is_temp);

// Moments of a replacement where a test may stop a writer, to widen a race
// between processes, or act as another process would at that moment.
enum : int {
  TEMP_AT_SWEEP_LOCK = 1,  // temp_sweep opened a temporary and has not yet locked it
  TEMP_AT_RENAME = 2,      // a writer is about to rename its temporary over the target
  TEMP_AT_RENAMED = 3,     // that rename has returned (failed: whether it failed)
  TEMP_AT_NAMED = 4,       // temp_create made a file under its name and has not yet locked it
  TEMP_AT_SOURCE = 5,      // a copy looked at its source entry and is about to open it
};
#ifdef XRFS_TESTING
// host_path: the temporary (TEMP_AT_SWEEP_LOCK, TEMP_AT_NAMED), the source
// (TEMP_AT_SOURCE) or the target.
using TempTestHook = void (*)(int moment, const char* host_path, int failed);
// Installs the hook (none removes it).
void temp_set_test_hook(TempTestHook hook);
// Makes temp_create name its file at once, as on a file system without
// unnamed files.
void temp_force_named_for_tests(bool on);
void temp_test_point(int moment, const std::string& host_path, int failed = 0);
#else
inline void temp_test_point(int, const std::string&, int = 0) {}
#endif
