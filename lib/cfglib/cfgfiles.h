// A file system's configuration file: finding, reading, checking, installing,
// backing up and removing it.
//
// Each file system has one configuration file, "<root>/config/<fs>.cfg"
// (root: get_install_root). Replacing or removing it first copies the old
// file into "<root>/data/<fs>/config_history" as "<fs>.cfg.<local time>";
// a new text is written to an exclusive temporary file beside it
// ("<fs>.cfg.tmp" and random characters, mode 0600), checked and compared
// there, and put in place by common/sysutil/durable_write.h: flushed, renamed
// over the old file, the folder flushed, so the file is always either the old
// or the new text and one reported installed survives a power cut. The
// history copy and a removal are flushed with their folders before the
// original goes or the removal is reported done. Every failed step is
// reported; one after the rename (or the removal) says the change is in
// place but not known to be on disk. A text that is only checked stays in
// memory. Temporary files are removed on every path; those a killed writer
// (or a failed removal of a temporary) left are removed by the next writer
// or removal of the same file, whether or not the file is there, whichever
// writer left them (config_sweep_temps_of: other files of the folder are
// never touched). File-system names are checked (config_fsname_valid) before
// any path is built from them; every path goes through winsim::host_path.
//
// Ownership: allocated paths and texts handed out are malloc'ed and freed by
// the caller with free(); handler names with config_free_handler_names.
// Locks: an installation (from its comparison to its rename) and a removal
// (from finding the file to deleting it) hold the configuration folder's
// change lock (config_change_lock, below), so changes made by
// several processes at once each act on the file they judged; a change
// waits while another holds it. Within one process these operations must
// not run concurrently (the parse state is process-wide); the administration
// library serialises them with its parser_lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct config_context;

// Paths of the library are at most this long, terminator included.
constexpr size_t CONFIG_PATH_SIZE = 1024;

// Asks every handler for the file system's configuration path. 0 with *out a
// malloc'ed CONFIG_PATH_SIZE buffer and ctx->handler the handler whose file
// exists; 2 when none exists; 17 when two do; 38 when a handler's path is too
// long; 12; 22 for an unusable file-system name.
int find_config_path(config_context* ctx, const char* fs_name, char** out);
// The path the handler that parsed ctx would install the file at: 0, 2 (no
// handler), 38, 12 or 22.
int get_new_config_path(config_context* ctx, const char* fs_name, char** out);
// 1 when the file system has a configuration file, 0 when not, -1 on failure.
int config_exists(const char* fs_name);
// The whole file as a malloc'ed, terminated text, every byte of it, with its
// length in *length (when given): 0; -1 when it cannot be located; 22 when
// the file holds a NUL byte, which a terminated text cannot carry whole
// ("Configuration file %s holds a NUL byte at offset %zu and cannot be
// handed on as text", error); or the read failure.
int read_config_file(config_context* ctx, const char* fs_name, char** out,
                     size_t* length = nullptr);
// A checked template text from the first handler that offers one: 0; 22
// when none does; -1 without out; or the failure of checking or generating.
int get_default_config_text(config_context* ctx, const char* fs_name, char** out);
// Writes text to an unnamed file in memory (so a check that is killed
// leaves nothing behind), runs config_compare on it with mode and fs_name,
// and closes it: the compare result, or the failure of making that file.
int parse_config_text(config_context* ctx, int mode, const char* fs_name, const char* text);
// The same for length bytes of data, every one of them checked (a NUL byte
// is checked as the loader reads it, not taken for the end).
int parse_config_bytes(config_context* ctx, int mode, const char* fs_name, const char* data,
                       size_t length);
// Whether a configuration may be installed under fs_name: a valid name
// (config_fsname_valid; else 22, "Invalid file system name '%s'") whose
// every file over its life (the file, its history copies, the temporaries
// beside them) is a legal file name in a path shorter than CONFIG_PATH_SIZE,
// so that it can later be replaced and removed (else 38, "File system name
// '%s' cannot be installed: ..."). 0, or the refusal with its reason recorded
// in ctx. write_config applies it; every check of a text that is to be
// installed (the administration library's, the wizard's) applies the same.
int config_name_installable(config_context* ctx, const char* fs_name);
// Whether the history copy an install of fs_name makes of the present file
// can be made: 0 when there is no file, or when every level of the history
// folder that exists is a folder (the install makes the missing ones); else
// the install's refusal, in its words ("Unable to create '%s' directory -
// path exists but it is not a directory", 22). Nothing is made. A check of
// a text that is to be installed applies it, so that it refuses what the
// install refuses.
int config_backup_possible(config_context* ctx, const char* fs_name);
// Checks text (config_compare), backs up the existing file and installs text
// in its place atomically, the file replaced being the one compared and
// backed up. 0 or the first failure; on any failure the existing file is
// untouched. A name is installed only when every file made
// from it (the file, its history copies, the temporaries beside them) is a
// legal file name (at most CONFIG_LEAF_MAX characters) in a path shorter than
// CONFIG_PATH_SIZE, so that it can later be replaced and removed: else 38,
// with the reason, before anything is written (names of at most
// CONFIG_FSNAME_INSTALL_MAX characters pass).
int write_config(config_context* ctx, int mode, const char* fs_name, const char* text);
// Copies the existing file into the history folder. 0 (also when there is
// nothing to back up) or the failure. A name too long for a copy named
// "<fs>.cfg.<time>" (stored before installs were held to
// CONFIG_FSNAME_INSTALL_MAX) gets a copy carrying as much of the name as a
// file name holds, in the file system's own history folder. *old_path (when given) receives the
// existing file's malloc'ed path, or null when there is none.
int config_backup(config_context* ctx, const char* fs_name, char** old_path);
// Backs up and deletes the file, the file deleted being the one backed up.
// 0 or the failure. The temporaries no writer holds beside the file and in
// its history folder go whether or not there was a file to remove.
int remove_config(config_context* ctx, int mode, const char* fs_name);
// Parses the file in mode 6 and generates it with the "XML" handler; -1
// when the file is not found or there is no such handler.
int config_to_default_format(config_context* ctx, const char* fs_name, char** out);
// The named handler's write operation on fd, or -1 when no handler has that
// name (or it cannot write).
int config_write_fd_as(config_context* ctx, const char* handler_name, int fd);
// The handler names, newest first: 0 with *names a malloc'ed array of
// malloc'ed names, or 12.
int config_handler_names(config_context* ctx, char*** names, int* count);
// Frees the names and the array and clears both.
void config_free_handler_names(char*** names, int* count);

// The changes of a file system's configuration file (an installation's
// comparison, history copy and rename; a removal's history copy and delete;
// the rename of another writer of a configuration file, such as the
// labeler's record writer) are made under an exclusive lock on the folders
// the file may be in, taken from before the existing file is read until the
// change is done, so that a change is always made to the very file it was
// judged against, whichever processes install, write or remove at the same
// time. The lock is the system's advisory lock on the open folder: it ends
// with its holder, also a killed one, and leaves nothing behind; a process
// that forks while holding it must close it in the child. It is not
// re-entrant: a second take of a folder by the process that holds it waits
// for itself, so a step under a held lock works under that hold. A take
// waits at most FILE_LOCK_WAIT_FOLDER_MS (common/sysutil/filelock.h) for a
// holder, then fails as busy (EBUSY), nothing changed.
class config_change_lock {
 public:
  config_change_lock() = default;
  ~config_change_lock();
  config_change_lock(const config_change_lock&) = delete;
  config_change_lock& operator=(const config_change_lock&) = delete;
  // Waits for the locks of folders (each once, in a fixed order). A folder
  // that does not exist holds no file and needs none. 0, or the failure
  // (recorded in ctx, when given: "Unable to lock configuration folder %s:
  // %s").
  int take(config_context* ctx, std::vector<std::string> folders);
  // Lets the locks go before the object ends (so that a change that follows
  // in the same process can take them).
  void release();

 private:
  std::vector<int> held_;
};

// Temporaries beside a configuration file. Every writer of a file named
// <leaf> (write_config, the labeler's record writer, the simple-
// configuration wizard) writes its new text to "<leaf>.tmp" and
// TEMP_RANDOM_CHARS random characters in the same folder, made held
// (common/sysutil/tempfiles.h) until it is renamed into place or removed.
// Before it makes its own, a writer removes every temporary of that file
// that no one holds, whichever writer left it (also ".<leaf>." and random
// characters, the form earlier wizards used); other files of the folder,
// and temporaries of other files, are never touched. Paths are host paths.

// Whether the folder entry is a temporary of the file named leaf.
bool config_is_temp_of(const char* entry, const std::string& leaf);
// Removes the temporaries of host_file that no writer holds.
void config_sweep_temps_of(const std::string& host_file);
// Sweeps, then creates a held temporary beside host_file with the permission
// bits mode: the descriptor (closing it ends the hold) with *host_temp set,
// or -1 with errno set.
int config_temp_beside(const std::string& host_file, unsigned mode, std::string* host_temp);

#ifdef XRFS_TESTING
// Called with the host path of a folder whose lock another holds, just
// before the change waits for it (none: no call).
void config_set_lock_wait_hook_for_tests(void (*hook)(const char* host_folder));
#endif
